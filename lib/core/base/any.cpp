#include <utility>
#include <vector>

#include "base/record.hpp"

namespace base {

void Any::ReleaseNested() noexcept {
  // Children move to a work list, so every value freed here holds no nested lists or objects.
  std::vector<Any> pending;
  auto take_children = [&pending](Any& a) {
    if (auto* arr = std::get_if<Array>(&a.v)) {
      for (auto& child : *arr)
        if (child.v.index() >= 4) pending.push_back(std::move(child));
      arr->clear();
    } else if (auto* obj = std::get_if<Object>(&a.v)) {
      for (auto& [key, child] : *obj)
        if (child.v.index() >= 4) pending.push_back(std::move(child));
      obj->clear();
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Any next = std::move(pending.back());
    pending.pop_back();
    take_children(next);
  }
}

}  // namespace base
