// An in-memory Windows clipboard for tests: the Win32 calls of WinClipApi over
// blocks held here, with what a test needs to see and steer. Other programs
// are played by put(), hold() and the failure switches; WinClipboard over it
// is the program's clipboard on the fake platform.
//
// Threads: every call takes the one lock; the change callback runs on the
// thread whose write changed the clipboard, after the lock is released.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/win_clipboard.h"

namespace tarnel::platform {

class FakeClipApi final : public WinClipApi {
 public:
  bool open() override;
  bool close() override;
  bool empty() override;
  Block get_data(uint32_t format) override;
  bool set_data(uint32_t format, Block block) override;
  uint32_t enum_formats(uint32_t after) override;
  std::u16string format_name(uint32_t format) override;
  uint32_t register_format(std::u16string_view name) override;
  Block alloc_movable(size_t size) override;
  void* lock(Block block) override;
  void unlock(Block block) override;
  size_t size(Block block) override;
  void free(Block block) override;
  void sleep(std::chrono::milliseconds d) override;
  uint32_t sequence() override;
  void set_on_change(std::function<void()> fn) override;

  // Another program writing: replaces the contents with these formats, in
  // this order (a registered format by its name: "PNG"), raises the sequence
  // number and calls the change callback.
  struct Entry {
    uint32_t format = 0;  // 0: the registered format named `name`
    std::string name;
    base::Bytes bytes;
  };
  void put(std::vector<Entry> entries);
  // The contents of format, nullopt when absent.
  std::optional<base::Bytes> contents(uint32_t format) const;
  std::optional<base::Bytes> contents(const std::string& registered_name) const;
  // Another program keeping the clipboard open: the next `opens` open calls
  // fail (-1: all of them until hold(0)).
  void hold(int opens);
  void set_sequence(uint32_t n);

  // Failure switches for the calls that can fail on Windows.
  bool fail_alloc = false;
  bool fail_lock = false;
  bool fail_set_data = false;

  struct Counts {
    int open_tries = 0;  // open calls, failed ones included
    int opens = 0;       // successful ones
    int closes = 0;
    int empties = 0;
    int allocs = 0;
    int frees = 0;
    int owned = 0;       // blocks the clipboard took
    int locked = 0;      // blocks locked now
    int wrong_frees = 0; // frees of a block the clipboard owns, or of none
    std::chrono::milliseconds slept{0};
  };
  Counts counts() const;
  bool is_open() const;

 private:
  struct FakeBlock {
    base::Bytes bytes;
    int locks = 0;
    bool owned = false;  // by the clipboard
  };
  FakeBlock* find(Block b) const;  // null for an unknown handle
  uint32_t register_locked(const std::string& name);
  void drop_contents();  // discards the clipboard's blocks

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<FakeBlock>> live_;                // allocated, not freed
  std::vector<std::pair<uint32_t, FakeBlock*>> formats_;        // the contents, in order
  std::map<std::string, uint32_t> registered_;
  uint32_t next_registered_ = 0xC000;
  bool open_ = false;
  bool dirty_ = false;  // changed since opened: the close reports it
  int hold_ = 0;
  uint32_t seq_ = 1;
  Counts counts_;
  std::function<void()> on_change_;
};

}  // namespace tarnel::platform
