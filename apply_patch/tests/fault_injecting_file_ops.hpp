// The real file operations with one failure put where a test wants it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_ops.hpp"

namespace apply_patch::testing {

// Carries every operation out for real, except the fail_at-th (counted from
// 1 over the operations that can fail; 0 for none) and any whose number is
// in also_fail, which fail with EIO without touching anything. Records the
// name of every counted operation.
class FaultInjectingFileOps final : public FileOps {
 public:
  explicit FaultInjectingFileOps(std::size_t fail_at = 0, std::vector<std::size_t> also_fail = {})
      : fail_at_(fail_at), also_fail_(std::move(also_fail)) {}

  std::vector<std::string> log;      // the counted operations, in order
  std::vector<std::string> written;  // the bytes written to each file created, in order of creation
  // Called with a descriptor just after create_new_file opened it and just
  // before each write to it.
  std::function<void(std::string_view operation, int fd)> on_descriptor;

  std::size_t count() const { return log.size(); }
  bool failed() const { return fail_at_ != 0 && log.size() >= fail_at_; }

  std::expected<FileStatus, IoError> status(const std::string& path, bool follow_links) override {
    return call("status", [&] { return real_.status(path, follow_links); });
  }
  std::expected<std::string, IoError> real_path(const std::string& path) override {
    return call("real_path", [&] { return real_.real_path(path); });
  }
  std::expected<void, IoError> make_directory(const std::string& path) override {
    return call("make_directory", [&] { return real_.make_directory(path); });
  }
  std::expected<int, IoError> create_new_file(const std::string& path, mode_t mode) override {
    return call("create_new_file", [&] {
      auto fd = real_.create_new_file(path, mode);
      if (fd) written.emplace_back();
      if (fd && on_descriptor) on_descriptor("create_new_file", *fd);
      return fd;
    });
  }
  std::expected<void, IoError> set_mode(int fd, mode_t mode) override {
    return call("set_mode", [&] { return real_.set_mode(fd, mode); });
  }
  std::expected<void, IoError> set_owner(int fd, uid_t owner, gid_t group) override {
    return call("set_owner", [&] { return real_.set_owner(fd, owner, group); });
  }
  std::expected<void, IoError> copy_access_list(const std::string& from, int fd) override {
    return call("copy_access_list", [&] { return real_.copy_access_list(from, fd); });
  }
  std::expected<void, IoError> link(const std::string& from, const std::string& to) override {
    return call("link", [&] { return real_.link(from, to); });
  }
  std::expected<std::size_t, IoError> write(int fd, std::string_view bytes) override {
    return call("write", [&] {
      if (on_descriptor) on_descriptor("write", fd);
      auto n = real_.write(fd, bytes);
      if (n && !written.empty()) written.back().append(bytes.substr(0, *n));
      return n;
    });
  }
  std::expected<void, IoError> sync(int fd) override {
    return call("sync", [&] { return real_.sync(fd); });
  }
  void close(int fd) override { real_.close(fd); }
  std::expected<void, IoError> rename(const std::string& from, const std::string& to) override {
    return call("rename", [&] { return real_.rename(from, to); });
  }
  std::expected<void, IoError> remove_file(const std::string& path) override {
    return call("remove_file", [&] { return real_.remove_file(path); });
  }

 private:
  template <class Operation>
  auto call(const char* name, Operation&& operation) -> decltype(operation()) {
    log.emplace_back(name);
    if (log.size() == fail_at_ ||
        std::find(also_fail_.begin(), also_fail_.end(), log.size()) != also_fail_.end()) {
      return std::unexpected(IoError::from_errno(EIO));
    }
    return operation();
  }

  std::size_t fail_at_;
  std::vector<std::size_t> also_fail_;
  RealFileOps real_;
};

}  // namespace apply_patch::testing
