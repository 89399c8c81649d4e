// Which started operations still have a live station behind them. Each Journal that writes
// takes a token and holds an advisory lock (flock) on a file of that name in a folder beside
// the journal ("journal.sqlite-owners/"); the kernel lets go of the lock when the Journal
// is dropped or its process ends, however it ends. Its rows carry the token, so another
// Journal tells a crashed station's operations from ones still running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::journal {

class OwnerLock {
 public:
  explicit OwnerLock(std::filesystem::path folder);
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  // Releases the lock and removes its file.
  ~OwnerLock();

  // This Journal's token; the first call takes the lock. When the lock cannot be taken (a
  // folder that cannot be written) the token is still given and a warning logged: the
  // operations are recorded, and only another Journal may take them for interrupted.
  [[nodiscard]] const std::string& token();
  // Whether `token` is this Journal's (false before its first token()).
  [[nodiscard]] bool is_ours(std::string_view token) const { return !token_.empty() && token == token_; }

  // Whether the owner of `token` still holds its lock. The file of an owner that is gone
  // is removed. Tokens are read from the file, so anything but our own form is "gone".
  [[nodiscard]] static bool alive(const std::filesystem::path& folder, std::string_view token);

  // "<journal>-owners" beside the journal file.
  [[nodiscard]] static std::filesystem::path folder_for(const std::filesystem::path& journal);

 private:
  std::filesystem::path folder_;
  std::string token_;
  int fd_ = -1;
};

}  // namespace vx::journal
