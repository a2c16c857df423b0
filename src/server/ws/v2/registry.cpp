#include "server/ws/v2/registry.hpp"

#include "server/ws/v2/session.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wsc::server::ws::v2 {
namespace {

Identity randomIdentity() {
  Identity id;
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // A kernel without getrandom: the library's generator, seeded from the kernel too.
      if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) throw std::runtime_error("no random source");
      break;
    }
  }
  return id;
}

// The whole identity compared in constant time.
bool sameIdentity(const Identity& a, const Identity& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace

std::uint64_t Registry::key(const Identity& id) {
  std::uint64_t k;
  std::memcpy(&k, id.data(), sizeof k);
  return k;
}

std::shared_ptr<Session> Registry::lookUp(const Identity& id) const {
  const auto it = live_.find(key(id));
  if (it == live_.end()) return nullptr;
  auto session = it->second.lock();
  if (!session || !sameIdentity(session->identity, id)) return nullptr;
  return session;
}

void Registry::add(const std::shared_ptr<Session>& session) {
  for (;;) {
    session->identity = randomIdentity();
    std::lock_guard lock(mutex_);
    if (live_.emplace(key(session->identity), session).second) return;
  }
}

std::shared_ptr<Session> Registry::find(const Identity& id) const {
  std::lock_guard lock(mutex_);
  return lookUp(id);
}

bool Registry::attach(const Identity& id) {
  std::lock_guard lock(mutex_);
  if (!lookUp(id)) return false;
  std::erase(detached_, key(id));
  return true;
}

std::shared_ptr<Session> Registry::detach(const Identity& id) {
  std::lock_guard lock(mutex_);
  if (!lookUp(id)) return nullptr;
  std::erase(detached_, key(id));
  detached_.push_back(key(id));
  if (detached_.size() <= maxDetached) return nullptr;
  const std::uint64_t oldest = detached_.front();
  detached_.erase(detached_.begin());
  const auto it = live_.find(oldest);
  if (it == live_.end()) return nullptr;
  auto evicted = it->second.lock();
  live_.erase(it);
  return evicted;
}

void Registry::remove(const Identity& id) {
  std::lock_guard lock(mutex_);
  const auto it = live_.find(key(id));
  if (it == live_.end()) return;
  const auto session = it->second.lock();
  if (session && !sameIdentity(session->identity, id)) return;  // another's
  live_.erase(it);
  std::erase(detached_, key(id));
}

}  // namespace wsc::server::ws::v2
