/*
 * Whole-file reads and writes through C stdio, plus one process-wide mutex returned by write_lock;
 * the file functions do not take that lock themselves, so callers writing the bundle directories
 * must hold it.
 */
#include "iplist_feeds/fsio.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace iplist_feeds::fsio {

std::optional<std::string> read_bytes(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

util::Status write_bytes(const std::filesystem::path& p, std::string_view data) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return util::err(std::strerror(errno));
  size_t n = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  int werr = n == data.size() ? 0 : errno;
  // fclose flushes buffered bytes and can fail on its own; its errno is kept only when the write
  // itself went through.
  if (std::fclose(f) != 0 && werr == 0) werr = errno;
  if (werr != 0) return util::err(std::strerror(werr));
  return {};
}

std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace iplist_feeds::fsio
