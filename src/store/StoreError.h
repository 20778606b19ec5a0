#pragma once
#include <stdexcept>
#include <string>

// A failure of the message store: the text is what the operator is shown
// (for engine failures, the engine's own message).
class EStoreError : public std::runtime_error {
public:
  explicit EStoreError(const std::string& what) : std::runtime_error(what) {}
};
