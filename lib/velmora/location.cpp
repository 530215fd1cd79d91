/*
 * Loads time zones from TZif files and finds the offset and abbreviation in force at a given
 * second. Load answers "UTC" itself, checks other names, and looks in a cache shared by the
 * process before it reads and parses a file. A loaded Location is const and shared, so Lookup
 * takes no lock; it relies on the zone indexes that ParseTzif has checked.
 */
#include "velmora/location.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace velmora {

namespace {

// Zone files are a few KiB; anything larger is not read whole.
constexpr size_t kMaxZoneFileSize = size_t{1} << 20;
// Zone names a server may send are few; past this many no more are remembered.
constexpr size_t kMaxCachedZones = 64;
constexpr size_t kMaxZoneNameSize = 255;

std::string ZoneInfoDir() {
  const char* dir = std::getenv("ZONEINFO");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// The name becomes part of a file path, so a leading slash and ".." are refused. "Etc/GMT+5"
// passes, "../x" does not.
bool SafeZoneName(const std::string& name) {
  if (name.empty() || name.size() > kMaxZoneNameSize || name[0] == '/' ||
      name.find("..") != std::string::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
           c == '+';
  });
}

// The caller makes sure that `width` bytes exist at `pos`. Four-byte values are sign-extended: ff
// ff c7 c0 reads as -14400, four hours west of UTC.
int64_t ReadBE(const std::string& s, size_t pos, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(s[pos + i]);
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Parses a TZif file: the 64-bit section when present, else the 32-bit one.
std::shared_ptr<const Location> ParseTzif(const std::string& name, const std::string& data) {
  // Parses one header and its data block at `off`, with times of `tw` bytes, and sets `next` to
  // the offset just past the block.
  auto parse = [&](size_t off, int tw, size_t* next) -> std::shared_ptr<const Location> {
    if (data.size() < off + 44 || data.compare(off, 4, "TZif") != 0) return nullptr;
    int64_t isut = ReadBE(data, off + 20, 4), isstd = ReadBE(data, off + 24, 4),
            leap = ReadBE(data, off + 28, 4), timecnt = ReadBE(data, off + 32, 4),
            typecnt = ReadBE(data, off + 36, 4), charcnt = ReadBE(data, off + 40, 4);
    if (isut < 0 || isstd < 0 || leap < 0 || timecnt < 0 || typecnt <= 0 || typecnt > 256 ||
        charcnt < 0)
      return nullptr;
    size_t p = off + 44;
    // Checked before any field is read. With 4-byte times, 2 transitions, 2 types, 8 name
    // characters and nothing else, the block needs 8 + 2 + 12 + 8 = 30 bytes.
    size_t need = timecnt * tw + timecnt + typecnt * 6 + charcnt + leap * (tw + 4) + isstd + isut;
    if (data.size() < p + need) return nullptr;
    *next = p + need;
    std::vector<Location::Transition> tr(timecnt);
    for (int64_t i = 0; i < timecnt; ++i) tr[i].at = ReadBE(data, p + i * tw, tw);
    p += timecnt * tw;
    for (int64_t i = 0; i < timecnt; ++i) {
      tr[i].zone = static_cast<uint8_t>(data[p + i]);
      // Lookup uses this index without a check of its own.
      if (tr[i].zone >= typecnt) return nullptr;
    }
    p += timecnt;
    std::vector<Location::Zone> zones(typecnt);
    size_t chars = p + typecnt * 6;
    for (int64_t i = 0; i < typecnt; ++i) {
      zones[i].offset = static_cast<int32_t>(ReadBE(data, p + i * 6, 4));
      // The index points into a shared pool of zero-terminated names; one outside the pool leaves
      // the abbreviation empty.
      size_t idx = static_cast<uint8_t>(data[p + i * 6 + 5]);
      if (idx < static_cast<size_t>(charcnt)) {
        size_t end = data.find('\0', chars + idx);
        if (end == std::string::npos || end > chars + charcnt) end = chars + charcnt;
        zones[i].abbrev = data.substr(chars + idx, end - chars - idx);
      }
    }
    return std::make_shared<const Location>(name, std::move(zones), std::move(tr));
  };
  size_t next = 0;
  // The 32-bit block is parsed even when a 64-bit one follows, since its length tells where the
  // second begins, and it serves as the fallback.
  auto v1 = parse(0, 4, &next);
  if (!v1) return nullptr;
  if (data.size() > 4 && data[4] >= '2') {
    size_t unused = 0;
    if (auto v2 = parse(next, 8, &unused)) return v2;
  }
  return v1;
}

}  // namespace

std::shared_ptr<const Location> Location::Load(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Location>> cache;
  if (name == "UTC") {
    static const auto utc = std::make_shared<const Location>("UTC", std::vector<Zone>{{0, "UTC"}},
                                                             std::vector<Transition>{});
    return utc;
  }
  if (!SafeZoneName(name)) return nullptr;
  // Held while the file is read too, so threads asking for the same new zone do not each read it.
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::shared_ptr<const Location> loc;
  std::ifstream in(ZoneInfoDir() + "/" + name, std::ios::binary);
  if (in) {
    std::string data;
    char buf[4096];
    // The last read is usually short and fails, so gcount is tested as well; otherwise the tail of
    // the file would be lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      data.append(buf, in.gcount());
      if (data.size() > kMaxZoneFileSize) break;
    }
    loc = ParseTzif(name, data);
  }
  // A zone that failed to load is remembered as null and not tried again. Once the cache is full,
  // further zones are still returned but read anew on each call.
  if (cache.size() < kMaxCachedZones) cache.emplace(name, loc);
  return loc;
}

void Location::Lookup(int64_t unix_sec, int32_t* offset, std::string* abbrev) const {
  // Needs at least one zone, which both ways of building a Location in Load provide. The first
  // zone serves times before the first transition.
  const Zone* z = &zones_[0];
  if (!transitions_.empty() && unix_sec >= transitions_.front().at) {
    // Finds the first transition later than `unix_sec`; the one before it is in force. With
    // transitions at 100 and 200, 150 picks the first and 200 the second. The test above
    // guarantees that there is one before it.
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_sec,
                               [](int64_t t, const Transition& tr) { return t < tr.at; });
    z = &zones_[std::prev(it)->zone];
  }
  *offset = z->offset;
  *abbrev = z->abbrev;
}

}  // namespace velmora
