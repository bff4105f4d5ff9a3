#include "server/connections.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "platform/socket.h"

namespace tsl {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  platform::Socket handle;
  bool busy = false;
  Clock::time_point idle_since;
  std::optional<Clock::time_point> writing_since;
  bool evicted = false;  // shut down, its thread has yet to end
};

// Since when a connection may be closed to make room, or nothing while it must not be: idle
// ones from the end of their last request, stalled writers from the start of their reply.
std::optional<Clock::time_point> evictable_since(const Entry& e, Clock::time_point now) {
  if (!e.busy) return e.idle_since;
  const auto stall = std::chrono::milliseconds(CONNECTION_STALL_MS);
  if (e.writing_since && now - *e.writing_since >= stall) return e.writing_since;
  return std::nullopt;
}

struct Table {
  std::mutex mutex;
  std::map<uint64_t, Entry> entries;
  uint64_t next_id = 1;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

uint64_t connection_opened(const platform::Socket& socket) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const Clock::time_point now = Clock::now();
  size_t live = 0;
  Entry* oldest = nullptr;
  Clock::time_point oldest_since;
  for (auto& [id, e] : t.entries) {
    if (e.evicted) continue;
    ++live;
    const auto since = evictable_since(e, now);
    if (since && (!oldest || *since < oldest_since)) {
      oldest = &e;
      oldest_since = *since;
    }
  }
  if (live >= MAX_CONNECTIONS) {
    if (!oldest) return 0;
    // Its thread sees the end of the stream (or a failed write) and leaves; the slot is
    // counted free from now.
    oldest->evicted = true;
    platform::shut_down(oldest->handle);
  }
  const uint64_t id = t.next_id++;
  t.entries.emplace(id, Entry{platform::duplicate(socket), false, now, std::nullopt, false});
  return id;
}

void connection_closed(uint64_t id) {
  Table& t = table();
  platform::Socket handle;  // closed after the lock is released
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return;
  handle = std::move(it->second.handle);
  t.entries.erase(it);
}

void connection_busy(uint64_t id, bool busy) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.idle_since = std::chrono::steady_clock::now();
}

void connection_writing(uint64_t id, bool writing) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return;
  if (writing) {
    it->second.writing_since = Clock::now();
  } else {
    it->second.writing_since.reset();
  }
}

size_t open_connections() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

}  // namespace tsl
