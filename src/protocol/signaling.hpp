// Every frame of the signaling channel, both directions.
#pragma once

#include "protocol/signaling_messages.hpp"
#include "protocol/signaling_server_messages.hpp"
