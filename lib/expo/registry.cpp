/*
 * Admits a collector entirely or not at all: its descriptors are checked against a copy of the
 * registered ones, and the copy replaces the original only after the last has passed, so a refusal
 * leaves the registry unchanged.
 */
#include "expo/registry.h"

#include <mutex>

#include "expo/desc_check.h"
#include "expo/names.h"
#include "gotext/quote.h"

namespace expo {
namespace {

std::string DescText(const Desc& d) {
  return "Desc{fqName: " + gotext::Quote(d.name) + ", help: " + gotext::Quote(d.help) +
         ", variableLabels: " + QuoteList(d.label_names) + "}";
}

}  // namespace

base::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error("cannot register a null collector");
  std::vector<DescPtr> described;
  // Runs before mu_ is taken, so a slow collector does not hold the lock.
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
      // A second use of a name is refused either way; this test only picks the message. Labels are
      // compared sorted, so {a, b} matches {b, a}.
      if (k->help != d->help || SortedCopy(k->label_names) != SortedCopy(d->label_names)) {
        return base::Error(
            "a previously registered descriptor with the same fully-qualified name as " +
            DescText(*d) + " has different label names or a different help string");
      }
      return base::Error("descriptor " + DescText(*d) +
                         " already exists with the same fully-qualified name and label names");
    }
    // Added at once, so that two descriptors of one collector clash too.
    known.push_back(d);
  }
  descs_ = std::move(known);
  collectors_.push_back(std::move(collector));
  return {};
}

}  // namespace expo
