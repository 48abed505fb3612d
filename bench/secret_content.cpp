// The content check for private keys and credentials (base::mayHoldSecretContent and
// base::SecretContentScan) on text built to make it work hard, and on ordinary source, each next
// to SHA-256 of the same bytes:
//   (a) 512 KiB of "LS0t" (base64 of "---"), bare and inside a JSON string;
//   (b) 512 KiB of other runs that start a look: encoded headers, plain and percent-encoded
//       headers on one line, headers each followed by a long line;
//   (c) 16 MiB of armour header lines that each hold a header ("Comment: -----BEGIN RSA PRIVATE
//       KEY-----"), written plainly, percent-encoded and in base64;
//   (d) ordinary source: the files of src/ (or the folder given), concatenated;
//   (e) 16 MiB of base64 lines (random bytes wrapped at 76) that hold no key.
// Each figure is the median of several rounds of processor time, whole text and streamed in
// 64 KiB pieces, with its cost per MiB and the ratio of the check to the hash.
//
//   secret_content_bench [source-folder]      (bench/secret_content.sh builds and runs it)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "timing.h"

namespace fs = std::filesystem;

namespace {

std::string repeated(const std::string& unit, size_t size) {
  std::string out;
  while (out.size() < size)
    out += unit;
  out.resize(size);
  return out;
}

template <class Fn> double medianMs(int rounds, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double start = bench::threadMillis();
    fn();
    times.push_back(bench::threadMillis() - start);
  }
  return bench::median(times);
}

bool streamed(const std::string& text, size_t piece) {
  base::SecretContentScan scan;
  for (size_t at = 0; at < text.size(); at += piece)
    if (!scan.feed(std::string_view(text).substr(at, piece)))
      break;
  return scan.finish();
}

void measure(const char* label, const std::string& text) {
  const double mib = static_cast<double>(text.size()) / (1 << 20);
  const int rounds = text.size() > (8u << 20) ? 3 : 7;
  bool found = false;
  const double whole = medianMs(rounds, [&] { found = base::mayHoldSecretContent(text); });
  const double pieces = medianMs(rounds, [&] { found = streamed(text, 64 << 10) || found; });
  const double hash = medianMs(rounds, [&] { (void)base::sha256(text); });
  std::printf("%-40s %6.2f MiB  whole %7.2f ms/MiB  streamed %7.2f ms/MiB  sha256 %6.2f ms/MiB"
              "  check/hash %5.2f%s\n",
              label, mib, whole / mib, pieces / mib, hash / mib, whole / hash,
              found ? "  [key found]" : "");
}

} // namespace

int main(int argc, char** argv) {
  const size_t k512 = 512u << 10;
  const std::string ls0t = repeated("LS0t", k512);
  measure("(a) 512 KiB of LS0t", ls0t);
  measure("(a) the same in a JSON string", "{\"data\": \"" + ls0t + "\"}\n");

  const std::string header = "-----BEGIN RSA PRIVATE KEY-----";
  // One base64 value of the header line over and over: an encoded header every 43 bytes, at
  // each of the three alignments in turn.
  measure("(b) encoded headers", base::base64Encode(repeated(header + "\n", k512 / 4 * 3)));
  measure("(b) headers on one line", repeated(header + " x ", k512));
  measure("(b) percent-encoded headers", repeated("-----BEGIN%20RSA%20PRIVATE%20KEY-----", k512));
  measure("(b) headers, each before a long line",
          repeated(header + "\n" + std::string(4000, '.') + "\n", k512));
  measure("(b) dashes", repeated("-", k512));

  const size_t m16 = 16u << 20;
  const std::string armour = "Comment: " + header + "\n";
  measure("(c) armour lines", repeated(armour, m16));
  measure("(c) armour lines, percent-encoded",
          repeated("Comment%3A%20-----BEGIN%20RSA%20PRIVATE%20KEY-----%0A", m16));
  {
    std::string encoded;
    for (const std::string b = base::base64Encode(repeated(armour, m16 / 4 * 3));
         encoded.size() < b.size();)
      encoded += b.substr(encoded.size() / 77 * 76, 76) + "\n"; // wrapped as GNU base64 does
    measure("(c) armour lines in base64", encoded);
  }

  {
    // Lines of base64 as `base64` wraps random bytes: no key, no header, no name.
    std::string random(m16 / 4 * 3, '\0');
    uint64_t x = 0x9E3779B97F4A7C15;
    for (char& c : random) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    const std::string b = base::base64Encode(random);
    std::string lines;
    for (size_t at = 0; at < b.size(); at += 76)
      lines += b.substr(at, 76) + "\n";
    measure("(e) base64 lines without a key", lines);
  }

  const fs::path sources = argc > 1 ? fs::path(argv[1]) : fs::path("src");
  std::string source;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sources, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file())
      continue;
    if (auto text = base::readFile(it->path()))
      source += *text;
  }
  if (source.empty()) {
    std::fprintf(stderr, "no source under %s\n", sources.c_str());
    return 1;
  }
  measure("(d) ordinary source", source);
  return 0;
}
