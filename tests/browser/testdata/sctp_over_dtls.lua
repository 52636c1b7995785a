-- tshark has no SCTP-over-DTLS heuristic: this hands decrypted DTLS
-- application data on the UDP ports in SCTP_DTLS_PORTS (space separated) to
-- the SCTP dissector. Used by webrtc_sctp_wire_test.sh.
local ports = DissectorTable.get("dtls.port")
local sctp = Dissector.get("sctp")
for port in string.gmatch(os.getenv("SCTP_DTLS_PORTS") or "", "%d+") do
  ports:add(tonumber(port), sctp)
end
