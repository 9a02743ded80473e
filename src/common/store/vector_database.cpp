/*
 * Takes the configuration by value and moves it into the store, unchecked.
 */
#include "common/store/vector_database.h"

#include <utility>

PVUtilVectorDatabase::PVUtilVectorDatabase(pv_util_vector_database_config_t config) : _config(std::move(config)) {}

PVUtilVectorDatabase::~PVUtilVectorDatabase() = default;
