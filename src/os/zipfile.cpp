/*
 * Lets the archive reader work on a disk file by forwarding its positioned reads and size queries
 * to it.
 */
#include "os/zipfile.h"

#include <memory>

#include "os/openfile.h"

namespace trovane::zip {

namespace {

class FileSource : public Source {
 public:
  explicit FileSource(File file) : file_(std::move(file)) {}
  ErrorOr<size_t> readAt(uint64_t offset, std::span<char> buf) override {
    return file_.readAt(offset, buf);
  }
  ErrorOr<uint64_t> size() override { return file_.size(); }

 private:
  File file_;
};

}  // namespace

ErrorOr<Archive> openFile(std::string_view path) {
  File file = TRY(File::open(path, File::Mode::Read));
  // The source takes over the open file, which stays open while any shared owner remains.
  return Archive::open(std::make_shared<FileSource>(std::move(file)));
}

}  // namespace trovane::zip
