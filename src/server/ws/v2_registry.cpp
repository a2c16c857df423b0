#include "server/ws/v2_registry.hpp"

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
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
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

}  // namespace

std::uint64_t Registry::key(const Identity& id) {
  std::uint64_t k;
  std::memcpy(&k, id.data(), sizeof k);
  return k;
}

const Registry::Entry* Registry::lookUp(const Identity& id) const {
  const auto it = live_.find(key(id));
  if (it == live_.end() || CRYPTO_memcmp(it->second.id.data(), id.data(), id.size()) != 0) return nullptr;
  return &it->second;
}

Identity Registry::add(const std::shared_ptr<Session>& session) {
  for (;;) {
    const Identity id = randomIdentity();
    std::lock_guard lock(mutex_);
    if (live_.emplace(key(id), Entry{id, session}).second) return id;
  }
}

std::shared_ptr<Session> Registry::find(const Identity& id) const {
  std::lock_guard lock(mutex_);
  const Entry* e = lookUp(id);
  return e ? e->session.lock() : nullptr;
}

bool Registry::claim(const Identity& id) {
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
  auto evicted = it->second.session.lock();
  live_.erase(it);
  return evicted;
}

void Registry::remove(const Identity& id) {
  std::lock_guard lock(mutex_);
  if (!lookUp(id)) return;
  std::erase(detached_, key(id));
  live_.erase(key(id));
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace wsc::server::ws::v2
