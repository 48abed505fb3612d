#pragma once
// The ids the tests' fake service hands out for the one project ("web"), its namespace ("main")
// and the repository set up in it.
namespace testsupport {

inline constexpr const char* kP = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kN = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kR = "33333333-3333-4333-8333-333333333333";

} // namespace testsupport
