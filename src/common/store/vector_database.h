#pragma once

// The vector store: a store that keeps the host's configuration and offers the subscriptions
// of every store. It has no vector operation of its own.

#include <string>

#include "common/base/export.h"
#include "common/store/database.h"

struct PV_EXPORT pv_util_vector_database_config_t {
  std::string config_text;  // kept, never interpreted
};

class PV_EXPORT PVUtilVectorDatabase : public PVUtilDatabase {
 public:
  explicit PVUtilVectorDatabase(pv_util_vector_database_config_t config);
  ~PVUtilVectorDatabase() override;

  pv_util_vector_database_config_t _config;
};
