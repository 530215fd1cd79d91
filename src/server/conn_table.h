// The open connections of the HTTP server and the rules over them: which one makes room at the
// connection cap, and which ones an orderly stop may close. No sockets here; not thread-safe,
// the server guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {

enum class ConnState {
  kNew,      // accepted, nothing received yet
  kReading,  // part of a request head (or body) received
  kActive,   // a request is being handled or its reply written
  kIdle,     // kept alive between requests
};

class ConnTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;
  // Closes the connection; called outside the server's lock, at most once per connection. With
  // `at_once` false a request the connection took up meanwhile is answered first: the state the
  // table saw may be a moment old by the time the connection acts on it.
  using CloseFn = std::function<void(bool at_once)>;

  explicit ConnTable(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  struct Admission {
    bool admitted = false;
    Id id = 0;
    CloseFn evict;  // the connection closed to make room, when one was
  };
  // Admits a new connection when below the cap, or when a connection without a request in
  // progress can be closed to make room (the one idle longest); otherwise refuses it.
  Admission Admit(CloseFn close, Clock::time_point now);
  void Set(Id id, ConnState state, Clock::time_point now);
  void Forget(Id id);

  // Marks for closing what an orderly stop may close now: idle connections, and new ones that
  // sent nothing within `new_grace`. A connection in the middle of a request is left alone.
  std::vector<CloseFn> ClosableForStop(Clock::time_point now, Clock::duration new_grace);
  // Marks every connection for closing.
  std::vector<CloseFn> CloseAll();

  bool Empty() const { return conns_.empty(); }
  // Connections counted against the cap: open and not yet being closed.
  size_t Open() const { return open_; }
  size_t cap() const { return cap_; }

 private:
  struct Conn {
    ConnState state = ConnState::kNew;
    Clock::time_point since;
    bool closing = false;
    CloseFn close;
  };
  CloseFn markClosing(Id id, Conn& c);
  static bool closable(const Conn& c) { return !c.closing && c.state != ConnState::kActive; }

  size_t cap_;
  size_t open_ = 0;
  Id next_id_ = 0;
  std::unordered_map<Id, Conn> conns_;
  // The connections that may make room, idle longest first: a flood at the cap costs a lookup
  // per new connection, not a walk over all of them.
  std::set<std::pair<Clock::time_point, Id>> closable_;
};

}  // namespace server
