"""The simulated caps' mDNS responder, checked from the wire: a query built
by hand gets the service type and TXT keys the cap is known by."""
from netns import run_in_netns


def test_responder_answers_a_one_shot_ptr_query_with_the_cap_records():
    [r] = run_in_netns("""
        import socket
        net_up()
        query = (b"\\x12\\x34\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00"
                 b"\\x0c_velmora-eeg\\x04_tcp\\x05local\\x00\\x00\\x0c\\x00\\x01")
        with Responder() as resp:
            resp.register("cap-1", port=4321, txt=[["model", "W32"], ["SN", "AB12"], ["flag", None]])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(10)
            s.bind(("127.0.0.1", 0))
            s.sendto(query, ("224.0.0.251", 5353))
            reply, _ = s.recvfrom(9000)
            s.close()
        emit(reply=reply.hex())
        """)
    reply = bytes.fromhex(r["reply"])
    assert reply[:2] == b"\x12\x34" and reply[2] & 0x80  # our id, a response
    assert b"\x0c_velmora-eeg\x04_tcp\x05local\x00" in reply
    assert b"\x05cap-1" in reply
    for txt in (b"\x09model=W32", b"\x07SN=AB12", b"\x04flag"):
        assert txt in reply
    assert (4321).to_bytes(2, "big") in reply
    assert bytes([127, 0, 0, 1]) in reply
