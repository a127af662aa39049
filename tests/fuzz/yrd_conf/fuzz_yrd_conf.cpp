// The directory client file as discovery reads it when OSTRA's address is already known: the
// server's name, context and tree picked out of loosely written lines, the dotted FDN built from
// them and turned into LDAP form. The input is the whole file; SplitFDN also gets it raw.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"

namespace {

const std::string& ConfPath() {
  static const std::string* path = [] {
    auto* p = new std::string(
        (std::filesystem::temp_directory_path() / ("fuzz_yrd_conf_" + std::to_string(::getpid()))).string());
    std::atexit([] { std::filesystem::remove(ConfPath()); });
    return p;
  }();
  return *path;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty() || &p != &parts.front()) out.push_back(sep);
    out += p;
  }
  return out;
}

// The components are the FDN's own text between unescaped dots, in order, from past the leading
// dot: joined again they are a prefix of it.
void CheckSplit(std::string_view fdn) {
  auto parts = discovery::SplitFDN(fdn);
  if (parts.empty()) return;
  std::string joined = Join(parts, '.');
  if (fdn.size() < 1 + joined.size() || fdn.substr(1, joined.size()) != joined) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSplit(input);
  {
    std::ofstream out(ConfPath(), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  discovery::Places places;
  places.yrd_conf = ConfPath();
  discovery::Grovex grovex(places);
  auto found = discovery::DiscoveryMyOSTRA("ostra.example:8443", grovex, nullptr, ConfPath() + ".missing");
  if (!found.ok()) return 0;

  const std::string& fdn = grovex.ServerFDN;
  const std::string& host = grovex.ServerHostName;
  if (host.empty() || fdn.rfind(".CN=" + host + ".", 0) != 0) __builtin_trap();
  CheckSplit(fdn);
  auto parts = discovery::SplitFDN(fdn);
  // Escaped dots can hide every separator, leaving no components; otherwise the name comes first.
  if (!parts.empty() && parts.front().rfind("CN=", 0) != 0) __builtin_trap();
  const auto& record = **found;
  if (record.Fdn != Join(parts, ',') || record.ConfigServers != std::vector<std::string>{"ostra.example:8443"} ||
      !record.ServerName.empty()) {
    __builtin_trap();
  }
  auto name = grovex.GetHostName();
  if (!name.ok() || *name != host) __builtin_trap();
  return 0;
}
