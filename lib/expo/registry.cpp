#include "expo/registry.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <unordered_map>

#include "expo/encode.h"
#include "expo/names.h"

namespace expo {
namespace {

// A string in protocol-buffer text notation, as the sample renderings in error texts use it.
void AppendProtoString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool plain = c >= 0x20 && c != 0x7F;
    if (c >= 0x80) {
      // Keep well-formed UTF-8 readable; escape the stray bytes only.
      size_t len = 1;
      while (i + len < s.size() && len < 4 &&
             (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      if (len > 1 && ValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len - 1;
        continue;
      }
      plain = false;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`
std::string DescribeSample(const std::string& name, const std::vector<std::string>& label_names,
                           const std::vector<std::string>& label_values, double value) {
  std::vector<size_t> order(std::min(label_names.size(), label_values.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return label_names[a] < label_names[b]; });
  std::string out = "collected metric " + Quote(name) + " { ";
  for (size_t i : order) {
    out += "label:<name:";
    AppendProtoString(out, label_names[i]);
    out += " value:";
    AppendProtoString(out, label_values[i]);
    out += " > ";
  }
  out += "gauge:<value:";
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    AppendValue(out, value);
  }
  out += " > }";
  return out;
}

std::string DescribeSample(const Sample& s) {
  return DescribeSample(s.desc->name, s.desc->label_names, s.label_values, s.value);
}

std::string DescText(const Desc& d) {
  return "Desc{fqName: " + Quote(d.name) + ", help: " + Quote(d.help) +
         ", variableLabels: " + QuoteList(d.label_names) + "}";
}

// What is wrong with a descriptor on its own, or empty.
std::string CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return Quote(d.name) + " is not a valid metric name";
  for (size_t i = 0; i < d.label_names.size(); ++i) {
    const auto& l = d.label_names[i];
    if (!IsValidLabelName(l)) {
      return Quote(l) + " is not a valid label name for metric " + Quote(d.name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (d.label_names[j] == l) {
        return "duplicate label name " + Quote(l) + " for metric " + Quote(d.name);
      }
    }
  }
  if (!ValidUtf8(d.help)) return "help text of metric " + Quote(d.name) + " is not valid UTF-8";
  return {};
}

std::vector<std::string> SortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reorders `v` in place so that afterwards v[i] holds what v[perm[i]] held before.
void ApplyPermutation(std::vector<std::string>& v, const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    size_t j = perm[i];
    while (j < i) j = perm[j];
    if (j != i) std::swap(v[i], v[j]);
  }
}

class VectorSink : public SampleSink {
 public:
  explicit VectorSink(std::vector<Sample>& out) : out_(out) {}
  void Send(Sample sample) override { out_.push_back(std::move(sample)); }

 private:
  std::vector<Sample>& out_;
};

enum class DescState {
  kOk,
  kInvalid,       // the descriptor itself is malformed
  kHelpMismatch,  // the family was first collected with another help text
  kDimsMismatch,  // ... or with other label names
};

struct DescInfo {
  DescState state = DescState::kOk;
  std::string problem;         // for kInvalid
  size_t family = 0;           // for kOk
  std::vector<uint32_t> perm;  // descriptor order -> sorted label order
  bool identity = true;
};

}  // namespace

std::string JoinErrors(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string out = std::to_string(errors.size()) + " error(s) occurred:";
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors) {
  std::vector<Family> families;
  std::unordered_map<std::string, size_t> by_name;
  std::unordered_map<const Desc*, DescInfo> by_desc;
  const Desc* last_desc = nullptr;
  DescInfo* last_info = nullptr;

  for (auto& s : samples) {
    if (!s.desc) {
      errors.push_back("collected a sample without a descriptor");
      continue;
    }
    const Desc& d = *s.desc;
    if (&d != last_desc) {
      auto [it, fresh] = by_desc.try_emplace(&d);
      DescInfo& info = it->second;
      if (fresh) {
        info.problem = CheckDesc(d);
        if (!info.problem.empty()) {
          info.state = DescState::kInvalid;
        } else {
          info.perm.resize(d.label_names.size());
          std::iota(info.perm.begin(), info.perm.end(), 0);
          std::sort(info.perm.begin(), info.perm.end(),
                    [&](uint32_t a, uint32_t b) { return d.label_names[a] < d.label_names[b]; });
          for (size_t i = 0; i < info.perm.size(); ++i) info.identity &= info.perm[i] == i;
          auto [fit, new_family] = by_name.try_emplace(d.name, families.size());
          if (new_family) {
            Family f;
            f.name = d.name;
            f.help = d.help;
            f.label_names = SortedCopy(d.label_names);
            families.push_back(std::move(f));
          } else {
            const Family& f = families[fit->second];
            if (f.help != d.help) {
              info.state = DescState::kHelpMismatch;
            } else if (f.label_names != SortedCopy(d.label_names)) {
              info.state = DescState::kDimsMismatch;
            }
          }
          info.family = fit->second;
        }
      }
      last_desc = &d;
      last_info = &info;
    }
    const DescInfo& info = *last_info;

    if (s.label_values.size() != d.label_names.size()) {
      errors.push_back(InconsistentCardinality(d, s.label_values));
      continue;
    }
    if (info.state == DescState::kInvalid) {
      errors.push_back(DescribeSample(s) + " cannot be exposed: " + info.problem);
      continue;
    }
    bool utf8_ok = true;
    for (size_t i = 0; i < s.label_values.size(); ++i) {
      if (!ValidUtf8(s.label_values[i])) {
        errors.push_back(DescribeSample(s) + " has a label named " + Quote(d.label_names[i]) +
                         " whose value is not valid UTF-8: " + Quote(s.label_values[i]));
        utf8_ok = false;
        break;
      }
    }
    if (!utf8_ok) continue;
    if (info.state == DescState::kHelpMismatch) {
      errors.push_back(DescribeSample(s) + " has help " + Quote(d.help) + " but should have " +
                       Quote(families[info.family].help));
      continue;
    }
    if (info.state == DescState::kDimsMismatch) {
      errors.push_back(DescribeSample(s) +
                       " has label dimensions inconsistent with previously collected metrics in "
                       "the same metric family");
      continue;
    }
    if (!info.identity) ApplyPermutation(s.label_values, info.perm);
    families[info.family].samples.push_back(GatheredSample{std::move(s.label_values), s.value});
  }

  // Empty families (all of whose samples were refused) are not exposed.
  std::erase_if(families, [](const Family& f) { return f.samples.empty(); });
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });

  std::vector<uint32_t> cols;
  for (auto& f : families) {
    // Labels with one value throughout the family (instance and uri, typically) cannot order
    // anything: compare only the others.
    cols.clear();
    const auto& first = f.samples.front().label_values;
    for (uint32_t c = 0; c < first.size(); ++c) {
      for (const auto& s : f.samples) {
        if (s.label_values[c] != first[c]) {
          cols.push_back(c);
          break;
        }
      }
    }
    auto compare = [&cols](const GatheredSample& a, const GatheredSample& b) {
      for (const uint32_t c : cols) {
        if (const int r = a.label_values[c].compare(b.label_values[c]); r != 0) return r;
      }
      return 0;
    };
    // Stable, so that of two equal samples the one reported is the one collected later.
    std::stable_sort(
        f.samples.begin(), f.samples.end(),
        [&](const GatheredSample& a, const GatheredSample& b) { return compare(a, b) < 0; });
    for (size_t i = 1; i < f.samples.size(); ++i) {
      if (compare(f.samples[i], f.samples[i - 1]) == 0) {
        errors.push_back(
            DescribeSample(f.name, f.label_names, f.samples[i].label_values, f.samples[i].value) +
            " was collected before with the same name and label values");
      }
    }
  }
  return families;
}

base::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error("cannot register a null collector");
  std::vector<DescPtr> described;
  collector->Describe(described);

  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) {
    if (c == collector) return base::Error("duplicate metrics collector registration attempted");
  }
  std::vector<DescPtr> known = descs_;
  for (const auto& d : described) {
    if (!d) return base::Error("collector described a null descriptor");
    if (auto problem = CheckDesc(*d); !problem.empty()) return base::Error(problem);
    for (const auto& k : known) {
      if (k->name != d->name) continue;
      if (k->help != d->help || SortedCopy(k->label_names) != SortedCopy(d->label_names)) {
        return base::Error(
            "a previously registered descriptor with the same fully-qualified name as " +
            DescText(*d) + " has different label names or a different help string");
      }
      return base::Error("descriptor " + DescText(*d) +
                         " already exists with the same fully-qualified name and label names");
    }
    known.push_back(d);
  }
  descs_ = std::move(known);
  collectors_.push_back(std::move(collector));
  return {};
}

base::Result<std::vector<Family>> Registry::Gather(GatherErrors* errors_out) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<Sample> samples;
  std::vector<std::string> errors;
  VectorSink sink(samples);
  for (const auto& c : collectors) {
    try {
      c->Collect(sink);
    } catch (const std::exception& e) {
      errors.push_back(std::string("collector failed: ") + e.what());
    } catch (...) {
      errors.push_back("collector failed with an unknown exception");
    }
  }
  auto families = BuildFamilies(std::move(samples), errors);
  if (errors_out) errors_out->errors = errors;
  if (!errors.empty()) return base::Error(JoinErrors(errors));
  return families;
}

}  // namespace expo
