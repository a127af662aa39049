/*
 * Reads the stub's scripted answers from JSON and logs received calls as JSON lines; the two
 * functions share no state.
 */
#include "script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "json/json.hpp"

namespace rpcstub {

base::Error LoadScript(const std::string& path, Script& out) {
  // Cleared first, so a missing or blank file doesn't leave the caller's earlier script in place.
  out = Script{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  if (auto err = base::JsonDecode(text.str(), out)) return base::NewError("script " + path + ": " + err->Error());
  return nullptr;
}

void RecordCall(const std::string& path, std::string_view method, const std::string& arg_json) {
  if (path.empty()) return;
  static std::mutex mu;
  std::string line = "{\"method\":";
  base::JsonAppendString(line, method);
  // arg_json goes in unescaped, so it must already be valid JSON without line feeds.
  line += ",\"arg\":" + arg_json + "}\n";
  std::lock_guard lock(mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace rpcstub
