#pragma once
// Shared by the text and JSON writers: the shortest decimal digits of a double, and Go's
// 'e' and 'f' layouts of them.
#include <string>

namespace base::textinternal {

// value = 0.digits × 10^dp; digits empty for zero.
struct ShortestDecimal {
  std::string digits;
  int dp = 0;
  bool negative = false;
};

ShortestDecimal shortestDecimal(double v);
// strconv 'e' with precision -1: "1e-07", "1.5e+300".
std::string formatE(const ShortestDecimal& d);
// 0-15 for a hex digit of either case, else -1.
int hexDigitValue(char c);

// strconv 'f' with precision -1: "0.0001", "100000000000000000000".
std::string formatF(const ShortestDecimal& d);

} // namespace base::textinternal
