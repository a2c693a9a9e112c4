// A real temporary directory for file-system tests, with helpers that speak
// in relative paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace apply_patch::testing {

namespace fs = std::filesystem;

// Gives each test its own fresh directory and removes it afterwards. SetUp must succeed before the
// helpers are used, since they resolve their relative paths against the root it stores. Helpers
// that create entries make the missing parent directories first, and the fatal assertions inside
// them end only the helper, not the calling test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brenvik-apply-patch-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Directories a test made read-only would stop the removal for a
    // non-root user.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Runs before increment descends, so the directory can be opened by then. is_directory
      // follows links, so without the symlink check a link's target, perhaps outside the root,
      // would be changed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  fs::path at(const std::string& relative) const { return root_ / relative; }

  void write_file(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
    const fs::path p = at(relative);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // Set explicitly because the umask would otherwise narrow a new file's mode, and an existing
    // file would keep its old one.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // A file that can't be opened also reads as "".
  std::string read_file(const std::string& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& relative) const {
    struct stat st;
    // lstat doesn't follow links, so a dangling link exists.
    return ::lstat(at(relative).c_str(), &st) == 0;
  }
  bool is_symlink(const std::string& relative) const { return fs::is_symlink(at(relative)); }
  // Follows links; 0 also means that stat failed.
  mode_t mode(const std::string& relative) const {
    struct stat st;
    return ::stat(at(relative).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  void make_dir(const std::string& relative) { fs::create_directories(at(relative)); }
  void symlink(const std::string& link_target, const std::string& relative) {
    fs::create_directories(at(relative).parent_path());
    ASSERT_EQ(::symlink(link_target.c_str(), at(relative).c_str()), 0);
  }
  // Every entry under the root, relative, sorted; directories end in "/".
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string name = e.path().lexically_relative(root_).string();
      if (e.is_directory() && !e.is_symlink()) name += '/';
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static mode_t current_umask() {
    // The mask can only be read by setting it, so it is briefly 0 for the whole process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

 private:
  fs::path root_;
};

}  // namespace apply_patch::testing
