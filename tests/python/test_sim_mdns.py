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


def test_asked_responder_answers_exactly_the_question_asked():
    # zeroconf builds the queries and reads the answers: each question gets
    # the records of its own name and type and nothing else; unique records
    # carry the cache-flush bit, pointers do not; a query from a port other
    # than 5353 is answered by unicast with its id and without the bit.
    [r] = run_in_netns("""
        import socket
        from zeroconf import DNSIncoming, DNSOutgoing, DNSQuestion, const
        net_up()
        def ask(sock, name, qtype):
            out = DNSOutgoing(const._FLAGS_QR_QUERY, multicast=False, id_=0x4242)
            out.add_question(DNSQuestion(name, qtype, const._CLASS_IN))
            sock.sendto(out.packets()[0], ("224.0.0.251", 5353))
            replies = []
            sock.settimeout(3)
            while True:
                try:
                    data, _ = sock.recvfrom(9000)
                except socket.timeout:
                    return replies
                msg = DNSIncoming(data)
                if msg.is_response():
                    replies.append([msg.id, msg.num_additionals,
                                    [[a.name, a.type, a.unique, getattr(a, "port", None), getattr(a, "alias", None)]
                                     for a in msg.answers()]])
        group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        group.bind(("0.0.0.0", 5353))
        group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
        one_shot = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        one_shot.bind(("127.0.0.1", 0))
        with AskedResponder() as resp:
            resp.register("cap-1", port=4321, host="cap-1.local.", addresses=["127.0.0.5"])
            resp.pointers("bogus-", 2)
            ptr = ask(group, SERVICE_TYPE, const._TYPE_PTR)
            srv = ask(group, "cap-1." + SERVICE_TYPE, const._TYPE_SRV)
            legacy = ask(one_shot, "cap-1.local.", const._TYPE_A)
            asked = resp.asked()
        emit(ptr=ptr, srv=srv, legacy=legacy, asked=asked)
        """)
    # The group socket sees its own query too (not a response): one reply each.
    [[_, extra, answers]] = r["ptr"]
    assert extra == 0
    assert answers == [["_velmora-eeg._tcp.local.", 12, False, None, f"{name}._velmora-eeg._tcp.local."]
                       for name in ("cap-1", "bogus-0", "bogus-1")]
    [[_, extra, answers]] = r["srv"]
    assert extra == 0 and answers == [["cap-1._velmora-eeg._tcp.local.", 33, True, 4321, None]]
    [[qid, _, answers]] = r["legacy"]
    assert qid == 0x4242 and answers == [["cap-1.local.", 1, False, None, None]]
    assert [t for _, t in r["asked"]] == ["PTR", "SRV", "A"]
