/*
 * Sorts an address text by the characters in it, slashes first, so "host:1/with-slash" is a path
 * despite its colon.
 */
#include "pkg/wire/address.h"

#include <fmt/format.h>

namespace quadrel::game {

NetworkAddress NetworkAndAddress(std::string_view text) {
  if (text.find_first_of("/\\") != std::string_view::npos) {
    return {"unix", std::string(text)};
  }
  if (text.find(':') != std::string_view::npos) {
    return {"tcp", std::string(text)};
  }
  return {"tcp", fmt::format("{}:{}", text, kDefaultPort)};
}

}  // namespace quadrel::game
