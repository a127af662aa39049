// A stand-in for the cluster service behind the admin files, as a FUSE file system:
//
//   clusterfs_fake MOUNTPOINT SCRIPT_DIR
//
// It serves "ClusterConfig.cmd" and "ClusterManage.cmd". Each open handle collects what is written to
// it (a write at offset 0 starts a new request) and, once read, answers with a reply taken from
// SCRIPT_DIR, read afresh for every request so a test can change it between calls. For a file F:
//
//   F.reply        the reply to every request on F
//   F.reply.N      the reply to the N-th request on F (1-based), taking precedence over F.reply
//   F.fail         misbehave instead: "open" (EACCES), "write" (EIO), "short" (accept half of a
//                  write) or "read" (EIO)
//   F.req.N        written by the fake: the N-th request received on F, byte for byte
//
// F is present in the mount exactly while one of F.reply, F.reply.1 or F.fail exists. Handles use
// direct I/O: the file reports size 0, and a shared page cache would hand one handle another's reply.
// Runs in the foreground; unmounts on SIGTERM/SIGINT, and (auto_unmount) when it dies.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

const char* const kFiles[] = {"ClusterConfig.cmd", "ClusterManage.cmd"};

std::string g_dir;
std::mutex g_mu;
std::map<std::string, int> g_requests;  // requests seen per file

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& name) { return std::filesystem::exists(g_dir + "/" + name); }

// The admin file a path names, if it is one of ours and currently present.
const char* AdminFile(const char* path) {
  if (path[0] != '/') return nullptr;
  for (const char* f : kFiles) {
    std::string base(f);
    if (base == path + 1 && (Exists(base + ".reply") || Exists(base + ".reply.1") || Exists(base + ".fail")))
      return f;
  }
  return nullptr;
}

std::string Failure(const std::string& file) {
  auto text = ReadFile(g_dir + "/" + file + ".fail");
  if (!text) return {};
  text->erase(std::remove_if(text->begin(), text->end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
              text->end());
  return *text;
}

struct Handle {
  std::string file;
  std::string request;
  std::optional<std::string> reply;  // set once the current request has been answered
  bool pending = false;              // a request was written and not yet recorded
};

Handle* HandleOf(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// Records the handle's request and picks its reply.
void Answer(Handle& h) {
  if (!h.pending) return;
  h.pending = false;
  int n;
  {
    std::lock_guard lock(g_mu);
    n = ++g_requests[h.file];
  }
  std::ofstream(g_dir + "/" + h.file + ".req." + std::to_string(n), std::ios::binary) << h.request;
  auto reply = ReadFile(g_dir + "/" + h.file + ".reply." + std::to_string(n));
  if (!reply) reply = ReadFile(g_dir + "/" + h.file + ".reply");
  h.reply = reply.value_or("");
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // Presence follows the script directory from one call to the next.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!AdminFile(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = 0;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  for (const char* f : kFiles)
    if (AdminFile((std::string("/") + f).c_str())) fill(buf, f, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  const char* file = AdminFile(path);
  if (!file) return -ENOENT;
  if (Failure(file) == "open") return -EACCES;
  fi->fh = reinterpret_cast<uint64_t>(new Handle{file});
  fi->direct_io = 1;
  return 0;
}

int Write(const char*, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *HandleOf(fi);
  const std::string failure = Failure(h.file);
  if (failure == "write") return -EIO;
  if (off == 0) {
    Answer(h);  // an unanswered earlier request is still recorded
    h.request.clear();
    h.reply.reset();
  }
  size_t take = failure == "short" ? size / 2 : size;
  if (h.request.size() < static_cast<size_t>(off) + take) h.request.resize(static_cast<size_t>(off) + take);
  h.request.replace(static_cast<size_t>(off), take, data, take);
  h.pending = true;
  return static_cast<int>(take);
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *HandleOf(fi);
  if (Failure(h.file) == "read") return -EIO;
  Answer(h);
  if (!h.reply || static_cast<size_t>(off) >= h.reply->size()) return 0;
  size_t n = std::min(size, h.reply->size() - static_cast<size_t>(off));
  memcpy(buf, h.reply->data() + off, n);
  return static_cast<int>(n);
}

int Truncate(const char*, off_t, fuse_file_info*) { return 0; }

int Release(const char*, fuse_file_info* fi) {
  Handle* h = HandleOf(fi);
  Answer(*h);
  delete h;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MOUNTPOINT SCRIPT_DIR\n", argv[0]);
    return 2;
  }
  g_dir = std::filesystem::absolute(argv[2]).string();
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.release = Release;
  char opt_flag[] = "-o";
  char opts[] = "auto_unmount,fsname=clusterfs_fake";
  char* fargv[] = {argv[0], opt_flag, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fargv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!f) return 1;
  if (fuse_mount(f, argv[1]) != 0) {
    fuse_destroy(f);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 16);
  int rc = fuse_loop_mt(f, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return rc == 0 ? 0 : 1;
}
