// Gathering: the registry's collectors run into a family builder, and the storage taken back.
#include <exception>
#include <mutex>

#include "base/memory.h"
#include "expo/family_builder.h"
#include "expo/registry.h"

namespace expo {

// One error is returned bare; two give "2 error(s) occurred:" and then a "* " line for each.
// Gather calls this only when there is at least one.
std::string JoinErrors(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string out = std::to_string(errors.size()) + " error(s) occurred:";
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

base::Result<std::vector<Family>> Registry::Gather(GatherErrors* errors_out) const {
  return Gather(base::Deadline(), errors_out);
}

// Runs the collectors one after another into a single builder, without holding the lock. A
// collector that throws does not stop the others, but any error turns the whole result into an
// error.
base::Result<std::vector<Family>> Registry::Gather(const base::Deadline& deadline,
                                                   GatherErrors* errors_out, Ahead ahead) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  std::shared_ptr<const GatherSizes> sizes;
  SpareStorage spare;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    sizes = last_sizes_;
    // The swap leaves spare_ empty, so a gathering running at the same time allocates its own
    // storage instead of filling the same buffers.
    std::swap(spare, spare_);
  }
  auto builder = FamilyBuilder::Make(deadline, std::move(sizes), std::move(spare), ahead);
  std::vector<std::string> errors;
  for (const auto& c : collectors) {
    try {
      c->Collect(*builder);
    } catch (const std::exception& e) {
      // Samples sent before the throw stay in the builder.
      errors.push_back(std::string("collector failed: ") + e.what());
    } catch (...) {
      errors.push_back("collector failed with an unknown exception");
    }
  }
  auto families = builder->Finish(errors);
  // A gathering with errors leaves last_sizes_ as it was, so the next one starts from the last
  // complete set of hints.
  if (errors.empty()) {
    auto seen = std::make_shared<GatherSizes>();
    for (const auto& f : families) seen->families[f.name] = f.samples.size();
    // Finish fills finished_by and orders, so they can only be taken after it.
    seen->finished_by = std::move(builder->finished_by());
    seen->orders = std::move(builder->orders());
    if (!families.empty()) {  // one pool and one store of label ids for all
      seen->label_ids = families.front().label_ids->size();
      seen->texts = families.front().pool->Size();
    }
    std::lock_guard lock(mu_);
    last_sizes_ = std::move(seen);
  }
  // Written on success too, which clears whatever the caller's object held.
  if (errors_out) errors_out->errors = errors;
  if (!errors.empty()) return base::Error(JoinErrors(errors));
  return families;
}

void Registry::Recycle(std::vector<Family>&& families) const {
  SpareStorage spare;
  std::shared_ptr<const std::vector<uint32_t>> ids;
  for (auto& f : families) {
    // This reference outlives families.clear(), so a use count of 1 below means that no other
    // family, here or elsewhere, still reads the store.
    if (!ids) ids = f.label_ids;
    if (!base::WorthKeeping(f.samples.capacity(), f.samples.size())) continue;
    f.samples.clear();
    spare.samples.try_emplace(std::move(f.name), std::move(f.samples));
  }
  families.clear();
  // The store was made writable by the gathering; it can be taken once no family holds it.
  if (ids && ids.use_count() == 1 && base::WorthKeeping(ids->capacity(), ids->size())) {
    auto& store = const_cast<std::vector<uint32_t>&>(*ids);
    store.clear();
    spare.label_ids.swap(store);
  }
  std::lock_guard lock(mu_);
  std::swap(spare_, spare);  // the storage held before is freed outside the lock
}

}  // namespace expo
