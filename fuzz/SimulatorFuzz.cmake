# The simulator's IPbus packet processing, linked from an instrumented copy of its library (and of
# the bridge's, which it uses).
if(TARGET ipbus_sim)
    mbx_fuzz_instrumented_copy(ipbus_sim ipbus_sim_fuzz REPLACE bridge_core=bridge_core_fuzz)
    mbx_add_fuzzer(fuzz_ipbus_packets SOURCE IpbusPacketsFuzz.cpp LIBS ipbus_sim_fuzz)
endif()
