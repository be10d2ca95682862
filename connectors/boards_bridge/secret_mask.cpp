// shared candidate
#include "secret_mask.h"

#include <algorithm>

#include "http.h"

namespace boards_bridge {

namespace {
constexpr std::string_view kMask = "***";
}

void SecretMask::add(std::string_view secret) {
  if (secret.empty()) return;
  std::string form = http::form_encode({{std::string(secret), std::string()}});
  form.pop_back();  // the '=' of the empty value
  std::string forms[] = {std::string(secret), form,
                         http::encode_path_segment(secret, http::SegmentRule::Unreserved)};
  // The segment rule encodes a value of dots alone; as a query value it is
  // sent as is, which the first form covers. The plain %XX form:
  std::string percent;
  for (char c : form) {
    if (c == '+') percent += "%20";
    else percent += c;
  }
  for (std::string* f : {&forms[0], &forms[1], &forms[2], &percent}) {
    if (std::find(forms_.begin(), forms_.end(), *f) == forms_.end()) forms_.push_back(*f);
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& f : forms_) {
    std::string next;
    size_t start = 0;
    for (size_t hit = out.find(f); hit != std::string::npos; hit = out.find(f, start)) {
      next.append(out, start, hit - start);
      next += kMask;
      start = hit + f.size();
    }
    if (start == 0) continue;
    next.append(out, start, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace boards_bridge
