#pragma once

#include <QString>

#include <duckdb.h>

namespace scrivara {

// Every function of the DuckDB C API the program and its tests call, by its C name.
#define SCRIVARA_DUCKDB_FUNCTIONS(X)                                                               \
    X(duckdb_append_double)                                                                        \
    X(duckdb_append_null)                                                                          \
    X(duckdb_append_timestamp)                                                                     \
    X(duckdb_append_varchar_length)                                                                \
    X(duckdb_appender_close)                                                                       \
    X(duckdb_appender_create)                                                                      \
    X(duckdb_appender_destroy)                                                                     \
    X(duckdb_appender_end_row)                                                                     \
    X(duckdb_appender_error)                                                                       \
    X(duckdb_bind_null)                                                                            \
    X(duckdb_bind_timestamp)                                                                       \
    X(duckdb_bind_varchar_length)                                                                  \
    X(duckdb_close)                                                                                \
    X(duckdb_column_count)                                                                         \
    X(duckdb_connect)                                                                              \
    X(duckdb_create_config)                                                                        \
    X(duckdb_create_instance_cache)                                                                \
    X(duckdb_data_chunk_get_size)                                                                  \
    X(duckdb_data_chunk_get_vector)                                                                \
    X(duckdb_destroy_config)                                                                       \
    X(duckdb_destroy_data_chunk)                                                                   \
    X(duckdb_destroy_prepare)                                                                      \
    X(duckdb_destroy_result)                                                                       \
    X(duckdb_disconnect)                                                                           \
    X(duckdb_execute_prepared)                                                                     \
    X(duckdb_fetch_chunk)                                                                          \
    X(duckdb_free)                                                                                 \
    X(duckdb_get_or_create_from_cache)                                                             \
    X(duckdb_open)                                                                                 \
    X(duckdb_prepare)                                                                              \
    X(duckdb_prepare_error)                                                                        \
    X(duckdb_query)                                                                                \
    X(duckdb_result_error)                                                                         \
    X(duckdb_set_config)                                                                           \
    X(duckdb_string_t_data)                                                                        \
    X(duckdb_string_t_length)                                                                      \
    X(duckdb_validity_row_is_valid)                                                                \
    X(duckdb_vector_get_data)                                                                      \
    X(duckdb_vector_get_validity)

// The DuckDB C API resolved from the shared library at run time, so that starting the program
// does not pay for binding the library's symbols: only the Tally cache needs it. Members carry
// the C names and types of duckdb.h, so a call reads api.duckdb_query(...).
struct DuckDbLibrary {
#define SCRIVARA_DUCKDB_MEMBER(name) decltype(&::name) name = nullptr;
    SCRIVARA_DUCKDB_FUNCTIONS(SCRIVARA_DUCKDB_MEMBER)
#undef SCRIVARA_DUCKDB_MEMBER
};

// Loads the library on the first call, once per process and from any thread: the file of that
// name beside the executable, else the file CMake found, else "duckdb" searched the usual way. Throws TallyCacheError naming the file and the
// loader's reason when the library or one of its functions is missing; the next call tries again.
// The library stays loaded until the process ends.
[[nodiscard]] const DuckDbLibrary& duckdb_library();

// Tests only: the loads that follow try this file alone; an empty path restores the usual
// search. No effect once the library has loaded.
void set_duckdb_library_path_for_tests(const QString& path);

} // namespace scrivara
