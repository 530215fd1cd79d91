// Time-zone locations read from the system's time-zone database (TZif files), used to show a
// server's timestamps in its own zone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class Location {
 public:
  // None when `name` is not a zone the system knows.
  static std::shared_ptr<const Location> Load(const std::string& name);
  const std::string& name() const { return name_; }
  // The offset east of UTC and the zone abbreviation in force at `unix_sec`.
  void Lookup(int64_t unix_sec, int32_t* offset, std::string* abbrev) const;

  struct Zone {
    int32_t offset;
    std::string abbrev;
  };
  struct Transition {
    int64_t at;
    uint8_t zone;
  };
  Location(std::string name, std::vector<Zone> zones, std::vector<Transition> transitions)
      : name_(std::move(name)), zones_(std::move(zones)), transitions_(std::move(transitions)) {}

 private:
  std::string name_;
  std::vector<Zone> zones_;
  std::vector<Transition> transitions_;
};

}  // namespace velmora
