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
  // Adds a secret in every form it can take in an address: as given,
  // form-encoded (space as '+') and percent-encoded (space as %20, also as a
  // path segment). An empty secret is ignored.
  void add(std::string_view secret);
  // `text` with every occurrence of any form of any secret replaced by the
  // mask; longer forms are replaced first, so a secret that holds another
  // one is hidden whole.
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::string> forms_;
};

}  // namespace boards_bridge
