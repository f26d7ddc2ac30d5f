#include "web/WebModule.h"

#include "platform/Text.h"

namespace sitedrop {
namespace {

// Matches one "[...]" set at mask[m] (just after "["); sets m past the "]". False when the set never closes.
bool MatchSet(char c, const std::string& mask, size_t& m, bool& hit) {
  bool negate = false;
  if (m < mask.size() && mask[m] == '!') {
    negate = true;
    ++m;
  }
  bool in = false;
  bool first = true;
  while (m < mask.size() && (mask[m] != ']' || first)) {
    first = false;
    char lo = UpperAscii(mask[m]);
    char hi = lo;
    if (m + 2 < mask.size() && mask[m + 1] == '-' && mask[m + 2] != ']') {
      hi = UpperAscii(mask[m + 2]);
      m += 2;
    }
    if (UpperAscii(c) >= lo && UpperAscii(c) <= hi) in = true;
    ++m;
  }
  if (m >= mask.size()) return false;
  ++m;  // the "]"
  hit = in != negate;
  return true;
}

bool MatchFrom(const std::string& name, size_t n, const std::string& mask, size_t m) {
  // Iterative with one backtrack point: the last "*" seen, as in the classic wildcard matcher.
  size_t starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = ++m;
      starN = n;
      continue;
    }
    bool step = false;
    size_t next = m;
    if (m < mask.size()) {
      if (mask[m] == '?') {
        step = true;
        next = m + 1;
      } else if (mask[m] == '[') {
        next = m + 1;
        bool hit = false;
        step = MatchSet(name[n], mask, next, hit) && hit;
      } else {
        step = UpperAscii(mask[m]) == UpperAscii(name[n]);
        next = m + 1;
      }
    }
    if (step) {
      m = next;
      ++n;
    } else if (starM != std::string::npos) {
      m = starM;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) { return MatchFrom(name, 0, mask, 0); }

bool TWebActionItem::Matches(const TWebRequest& request) const {
  if (!Enabled) return false;
  if (MethodType != TMethodType::mtAny && MethodType != request.MethodType()) return false;
  return MatchesMask(request.PathInfo(), PathInfo);
}

TWebActionItem& TWebModule::AddAction() {
  actions_.push_back(std::make_unique<TWebActionItem>());
  return *actions_.back();
}

bool TWebModule::DispatchAction(TWebRequest& request, TWebResponse& response) {
  auto call = [&](TWebActionItem& item) {
    bool handled = true;
    if (item.OnAction) item.OnAction(&item, &request, &response, handled);
    return handled;
  };
  bool matched = false;
  for (auto& item : actions_) {
    if (!item->Matches(request)) continue;
    matched = true;
    if (call(*item)) return true;
  }
  // The default item stands in only for a request that no item matched, not for one that items declined.
  if (matched) return false;
  for (auto& item : actions_) {
    if (item->Default) return call(*item);
  }
  return false;
}

}  // namespace sitedrop
