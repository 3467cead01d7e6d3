#include "fakes/fake_pos.hpp"

namespace tavo::testing {

FakePOS::FakePOS(int ports)
    : peer_(
          [canned = canned_](const RawPeer::Request& r) {
            std::lock_guard lock(canned->mu);
            // Holds the connection until the caller goes away or the fake stops.
            if (canned->hang) return RawPeer::Reply{{}, {}, RawPeer::End::stall};
            Answer a{404, "{}"};
            if (auto it = canned->answers.find(r.path.substr(0, r.path.find('?'))); it != canned->answers.end())
              a = it->second;
            return RawPeer::Reply{{RawPeer::answer(a.status, a.body)}, {}, RawPeer::End::keep};
          },
          ports) {}

void FakePOS::answer(const std::string& path, Answer a) {
  std::lock_guard lock(canned_->mu);
  canned_->answers[path] = std::move(a);
}

void FakePOS::hang(bool on) {
  std::lock_guard lock(canned_->mu);
  canned_->hang = on;
}

}  // namespace tavo::testing
