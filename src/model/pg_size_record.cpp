/*
 * Joins schema and table name with a dot, reserving the exact length first.
 */
#include "model/pg_size_record.h"

namespace model {

std::string PgTableSize::GetTableKey() const {
  std::string key;
  key.reserve(SchemaName.size() + 1 + TableName.size());
  key.append(SchemaName).append(1, '.').append(TableName);
  return key;
}

}  // namespace model
