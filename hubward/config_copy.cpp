#include "config_copy.hpp"

#include <string>

#include "base/file.hpp"
#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "base/record.hpp"

namespace hubward {
base::Result<agentrpc::AgtOstraInfo> readconfigfile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return text.error();
  agentrpc::AgtOstraInfo record;
  // The whole text must be the one value: a copy with anything after it was not written by us.
  if (base::Error err = base::JsonUnmarshal(*text, record)) return err;
  return record;
}

base::Error HubwardWriteconfigfile(const agentrpc::AgtOstraInfo& record, const std::string& path) {
  base::Result<std::string> body = base::JsonMarshal(record);
  if (!body) return body.error();
  if (body->size() > kMaxCopyBytes)
    return base::NewError(base::Sprintf("write %s: record of %d bytes is over the limit of %d bytes", path,
                                        body->size(), kMaxCopyBytes));
  return base::ReplaceFile(path, *body, 0600);
}

bool SameConfig(const agentrpc::AgtOstraInfo& a, const agentrpc::AgtOstraInfo& b) { return base::RecordsEqual(a, b); }

}  // namespace hubward
