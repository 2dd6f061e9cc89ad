#pragma once

// A test's view of a folder as a file system that keeps only whole seconds of its times.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "fs/file_system.h"

namespace engine::test {

// A folder on a file system that keeps whole seconds of its times, as older or network file
// systems do: an edit within the second of the last one leaves both times unchanged.
class WholeSecondFolder final : public fs::FileSystem {
 public:
  explicit WholeSecondFolder(fs::FileSystem& real) : real_(real) {}
  static fs::FileInfo coarse(fs::FileInfo i) {
    i.modTime = std::chrono::floor<std::chrono::seconds>(i.modTime);
    i.changeTime = std::chrono::floor<std::chrono::seconds>(i.changeTime);
    return i;
  }
  base::Result<fs::FileInfo> Stat(std::string_view p, fs::Follow f) override {
    auto i = real_.Stat(p, f);
    if (!i) return i.error();
    return coarse(*i);
  }
  base::Result<std::vector<fs::DirEntry>> List(std::string_view p) override {
    auto l = real_.List(p);
    if (!l) return l.error();
    for (auto& e : *l) {
      if (e.info) e.info = coarse(*e.info);
    }
    return l;
  }
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view p, fs::Follow f) override {
    struct File final : fs::ReadFile {
      std::unique_ptr<fs::ReadFile> in;
      base::Result<size_t> Read(std::span<char> buf) override { return in->Read(buf); }
      base::Result<fs::FileInfo> Stat() override {
        auto i = in->Stat();
        if (!i) return i.error();
        return coarse(*i);
      }
    };
    auto in = real_.OpenRead(p, f);
    if (!in) return in.error();
    auto file = std::make_unique<File>();
    file->in = std::move(*in);
    return std::unique_ptr<fs::ReadFile>(std::move(file));
  }
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view p, mode_t m,
                                                          fs::Create c) override {
    struct File final : fs::WriteFile {
      std::unique_ptr<fs::WriteFile> out;
      base::Result<size_t> Write(std::string_view data) override { return out->Write(data); }
      base::Status Sync() override { return out->Sync(); }
      base::Result<fs::FileInfo> Stat() override {
        auto i = out->Stat();
        if (!i) return i.error();
        return coarse(*i);
      }
      // The file system keeps the whole seconds of the time it is given.
      base::Status SetModTime(fs::Time t) override {
        return out->SetModTime(std::chrono::floor<std::chrono::seconds>(t));
      }
      base::Status Close() override { return out->Close(); }
    };
    auto out = real_.CreateFile(p, m, c);
    if (!out) return out.error();
    auto file = std::make_unique<File>();
    file->out = std::move(*out);
    return std::unique_ptr<fs::WriteFile>(std::move(file));
  }
  base::Status MakeDirs(std::string_view p, mode_t m) override { return real_.MakeDirs(p, m); }
  base::Status Remove(std::string_view p) override { return real_.Remove(p); }
  base::Status RemoveDir(std::string_view p) override { return real_.RemoveDir(p); }
  base::Status Rename(std::string_view a, std::string_view b) override { return real_.Rename(a, b); }
  base::Result<bool> RenameNoReplace(std::string_view a, std::string_view b) override {
    return real_.RenameNoReplace(a, b);
  }

 private:
  fs::FileSystem& real_;
};

}  // namespace engine::test
