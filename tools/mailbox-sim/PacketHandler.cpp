/*
 * Defines the virtual destructor out of line, anchoring the vtable here.
 */
#include "PacketHandler.h"

PacketHandler::~PacketHandler() = default;
