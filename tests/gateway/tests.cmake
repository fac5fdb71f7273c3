# Stop and status tests bind the gateway's fixed ports 18789 and 18791.
set(KESTRUN_AREA_PROPERTIES RESOURCE_LOCK gateway_ports)
