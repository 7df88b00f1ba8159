// MySQL and MariaDB access on MariaDB Connector/C: connection settings (config.hpp), statement parameters
// and rows (value.hpp), pools and transactions (pool.hpp), errors (errors.hpp).
#pragma once

#include "platform/mysql/config.hpp"
#include "platform/mysql/errors.hpp"
#include "platform/mysql/pool.hpp"
#include "platform/mysql/value.hpp"
