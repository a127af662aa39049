/*
 * Runs a Python server as a child process for the life of one object. The constructor makes a
 * temporary directory, writes the script there as JSON, spawns the child with its standard output
 * on a pipe, and blocks until a line from it gives the port. The record file's path travels inside
 * that JSON, and Requests reads the file afresh on each call. The destructor ends the child before
 * removing the directory.
 */
#include "launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/json.hpp>

extern char** environ;

namespace fakeostra {
namespace json = boost::json;

namespace {

json::object ToJson(const Answer& a) {
  json::object headers;
  for (const auto& [k, v] : a.headers) headers[k] = v;
  return {{"status", a.status}, {"body", a.body},   {"delay", a.delay_seconds},
          {"headers", headers},  {"close", a.close}, {"compute", a.compute}};
}

// A missing key or a value of another type gives an empty string instead of throwing.
std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

FakeOstra::FakeOstra(const Script& script) {
  // A writable array, because mkdtemp replaces the X's in place.
  char templ[] = "/tmp/fake_ostra_XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("fake OSTRA: cannot make its directory");
  dir_ = templ;

  json::object routes;
  for (const auto& [path, answers] : script.routes) {
    json::array list;
    for (const Answer& a : answers) list.push_back(ToJson(a));
    routes[path] = std::move(list);
  }
  json::object settings{{"cert", script.cert},       {"key", script.key},         {"client_ca", script.client_ca},
                    {"tls_min", script.tls_min}, {"tls_max", script.tls_max}, {"record", dir_ + "/requests.jsonl"},
                    {"routes", routes}};
  if (script.token_service)
    settings["tokens"] = json::object{{"access_ttl", script.access_ttl}, {"refresh_ttl", script.refresh_ttl}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(dir_ + "/script.json") << json::serialize(settings);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("fake OSTRA: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these in order: the duplicate must exist before the original write end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string script_path = dir_ + "/script.json";
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(FAKE_OSTRA_PROGRAM),
                  script_path.data(), nullptr};
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("fake OSTRA: cannot start python3");
  }
  // The ready line; end of file first means it died (its error is on our standard error).
  std::FILE* f = ::fdopen(out[0], "r");
  char line[128] = {};
  // Blocks until a newline or end of file, which can arrive only because our own write end is
  // closed. "listening 40123" sets port_ to 40123.
  bool ready = f != nullptr && std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "listening %d", &port_) == 1;
  if (f != nullptr) std::fclose(f);
  else ::close(out[0]);
  if (!ready) throw std::runtime_error("fake OSTRA did not start");
}

FakeOstra::~FakeOstra() {
  // kill with -1 would signal every process we are permitted to.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With an error code, remove_all reports failure without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeOstra::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<Request> FakeOstra::Requests() const {
  std::vector<Request> out;
  std::ifstream in(dir_ + "/requests.jsonl");
  // With no record file yet, the loop ends at once and the result is empty.
  for (std::string line; std::getline(in, line);) {
    json::object o = json::parse(line).as_object();
    Request r{Text(o, "method"), Text(o, "path"), Text(o, "body"), {}, Text(o, "client_cn")};
    for (const auto& [k, v] : o.at("headers").as_object()) r.headers[std::string(k)] = std::string(v.as_string());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fakeostra
