/*
 * Defines the special members of ConnectionStatus, all memberwise, in one translation unit; the
 * two-argument constructor takes its name by value and moves it in, sparing a second copy.
 */
#include "connection_status.h"

#include <utility>

ConnectionStatus::ConnectionStatus() = default;
ConnectionStatus::ConnectionStatus(int32_t status, std::string name)
    : status(status), name(std::move(name)) {}
ConnectionStatus::ConnectionStatus(const ConnectionStatus& other) = default;
ConnectionStatus::ConnectionStatus(ConnectionStatus&& other) noexcept = default;
ConnectionStatus& ConnectionStatus::operator=(const ConnectionStatus& other) = default;
ConnectionStatus& ConnectionStatus::operator=(ConnectionStatus&& other) noexcept = default;
ConnectionStatus::~ConnectionStatus() = default;
