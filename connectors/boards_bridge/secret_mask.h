// shared candidate
// Hiding credentials that travel inside a request address (a query parameter
// or a path segment) in the texts that quote that address: failure texts,
// log lines, error objects. The mask is the core's ("***", as py::masked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace boards_bridge {

class SecretMask {
 public:
  // Adds a secret. An empty secret is ignored.
  void add(std::string_view secret);
  // `text` with every occurrence of any secret replaced by the mask. An
  // occurrence may be written in any of the ways an address writes it: each
  // byte as itself or percent-encoded, with the hex digits in either case,
  // and a space also as '+'. So a secret is found as given, form-encoded,
  // percent-encoded (as a path segment too) and as a server re-encodes it,
  // for example in a redirect's location. Longer secrets are replaced first,
  // so a secret that holds another one is hidden whole.
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace boards_bridge
