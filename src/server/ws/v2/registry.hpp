#pragma once
// The live wsconsole.v2 sessions of a server (its console handler makes the registry and hands
// it to every connection), which a connection that resumes looks up by identity, and the count
// of those detached. Sessions live on different event loops, so one
// lock guards it; it never touches a session, it only hands out references.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/ws/v2/message.hpp"

namespace wsc::server::ws::v2 {

struct Session;

class Registry {
 public:
  // Sessions detached at once; one more ends the one detached longest.
  static constexpr std::size_t maxDetached = 64;

  // Gives `session` a new identity from the kernel's random source and lists it.
  void add(const std::shared_ptr<Session>& session);

  // The session listed under `id`, if any. Only the first bytes of an identity index the
  // sessions; the whole of it is compared in constant time, so the time a lookup takes tells
  // nothing of the rest.
  std::shared_ptr<Session> find(const Identity& id) const;

  // A connection is attached to the session. False when it is no longer listed (ended,
  // expired or evicted); otherwise it no longer counts as detached.
  bool attach(const Identity& id);

  // The session's connection has dropped. When that makes one detached session too many, the
  // one detached longest is no longer listed and is returned, for its owner to end.
  std::shared_ptr<Session> detach(const Identity& id);

  // The session has ended, or is ending: no connection finds it any more.
  void remove(const Identity& id);

 private:
  static std::uint64_t key(const Identity& id);
  // The session listed under `id` (its identity, set before it was listed, never changes).
  std::shared_ptr<Session> lookUp(const Identity& id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> live_;
  std::vector<std::uint64_t> detached_;  // keys, the longest detached first
};

}  // namespace wsc::server::ws::v2
