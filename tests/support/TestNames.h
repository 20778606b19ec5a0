#pragma once
#include <cctype>
#include <string>

// A gtest parameter name made from a readable case name: letters and digits
// kept, every other run of characters becomes one '_'.
inline std::string TestNameOf(const std::string& caseName) {
  std::string n;
  for (char ch : caseName) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      n += ch;
    else if (!n.empty() && n.back() != '_')
      n += '_';
  }
  while (!n.empty() && n.back() == '_') n.pop_back();
  return n;
}
