// A temporary folder of the test's own, removed with everything in it.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole file as bytes; `ok` false when it cannot be read.
std::string ReadFile(const std::string& path, bool* ok = nullptr);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
