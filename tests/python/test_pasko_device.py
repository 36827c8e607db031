"""PyPaskoDevice against the simulated kit: the requests on the wire, their
ids, what happens before the port is open, and argument refusals. Each test
runs in a fresh interpreter (the kit's message ids are process-wide)."""
from kit_fixtures import run_kit

DONGLE_INFO_1 = "564C4D52020C0400010200080110023843"
AFE_CONFIG_7 = "564C4D52020C0A000103000807A20105080410FF01C1EC"


def test_requests_on_the_wire_and_their_ids():
    # Two devices on two kits share one id sequence from 1, across dongle and
    # sensor requests; argument refusals take no id.
    run_kit(f"""
        AfeSampleRate, PaskoImuSampleRate = pasko.AfeSampleRate, pasko.PaskoImuSampleRate
        with KitSim() as a, KitSim() as b:
            async def body():
                dev_a, _ = await open_kit(a, 'a')
                dev_b, _ = await open_kit(b, 'b')
                calls = [
                    (dev_a, 'get_dongle_info', ()),
                    (dev_b, 'get_dongle_pair_stat', ()),
                    (dev_a, 'get_dongle_pair_cfg', ()),
                    (dev_b, 'get_device_info', ()),
                    (dev_a, 'get_port_stat', ()),
                    (dev_b, 'get_sensor_cfg', ()),
                    (dev_a, 'set_afe_config', (AfeSampleRate.AFE_SR_500, 255)),
                    (dev_b, 'set_imu_config', (PaskoImuSampleRate.IMU_SR_100,)),
                    (dev_a, 'start_sensor_data_stream', ()),
                    (dev_b, 'stop_sensor_data_stream', ()),
                    (dev_a, 'set_afe_config', (AfeSampleRate.AFE_SR_INVALID, 0)),
                ]
                results = []
                for i, (dev, name, args) in enumerate(calls):
                    if i == 3:
                        for bad, exc in [((1, 255), TypeError), ((AfeSampleRate.AFE_SR_500, -1), OverflowError),
                                         ((AfeSampleRate.AFE_SR_500, 2 ** 32), OverflowError),
                                         ((PaskoImuSampleRate.IMU_SR_25, 1), TypeError)]:
                            try:
                                dev.set_afe_config(*bad)
                                raise AssertionError(bad)
                            except exc:
                                pass
                        try:
                            dev.set_imu_config(fs=AfeSampleRate.AFE_SR_500)
                            raise AssertionError('imu')
                        except TypeError as e:
                            assert "'fs'" in str(e), e
                    results.append(await getattr(dev, name)(*args))
                assert results == [None] * len(calls), results
                a.wait_for_requests(6)
                b.wait_for_requests(5)
            run(body())
            await_a = a.request_log()
            await_b = b.request_log()
            assert len(await_a) == 6 and len(await_b) == 5, (await_a, await_b)

            got = sorted(await_a + await_b, key=lambda r: r.message.msg_id)
            assert [r.message.msg_id for r in got] == list(range(1, 12))
            assert [r.message.msg_id for r in await_a] == [1, 3, 5, 7, 9, 11]
            assert got[0].frame == bytes.fromhex({DONGLE_INFO_1!r})
            assert got[6].frame == bytes.fromhex({AFE_CONFIG_7!r})

            def fields(m):
                return {{f.name: (fields(v) if hasattr(v, 'ListFields') else v) for f, v in m.ListFields()}}
            assert [(r.destination, fields(r.message)) for r in got] == [
                (DONGLE, {{'msg_id': 1, 'msg_type': pb.DONGLE_MSG_TYPE_CONFIG_GET}}),
                (DONGLE, {{'msg_id': 2, 'msg_type': pb.DONGLE_MSG_TYPE_PAIR_STAT}}),
                (DONGLE, {{'msg_id': 3, 'msg_type': pb.DONGLE_MSG_TYPE_PAIR_GET}}),
                (SENSOR, {{'msg_id': 4, 'msg_cmd': pb.MSG_CMD_GET_DEVICE_INFO}}),
                (SENSOR, {{'msg_id': 5, 'msg_cmd': pb.MSG_CMD_GET_PORT_STAT}}),
                (SENSOR, {{'msg_id': 6, 'msg_cmd': pb.MSG_CMD_GET_SENSOR_CONFIG}}),
                (SENSOR, {{'msg_id': 7, 'afe_config': {{'sample_rate': 4, 'channel_bits': 255}}}}),
                (SENSOR, {{'msg_id': 8, 'imu_config': {{'imu_mode': 3, 'imu_sr': 4}}}}),
                (SENSOR, {{'msg_id': 9, 'msg_cmd': pb.MSG_CMD_START_DATA_STREAM}}),
                (SENSOR, {{'msg_id': 10, 'msg_cmd': pb.MSG_CMD_STOP_DATA_STREAM}}),
                (SENSOR, {{'msg_id': 11, 'afe_config': {{}}}}),
            ]
            # The empty config is still on the wire.
            assert got[10].frame[11:-2] == bytes.fromhex('080BA20100')
    """)


def test_requests_before_the_port_is_open_are_logged_and_refused():
    out = run_kit("""
        BUILDER = 'ra_duvuvi_zaz.proto.pasko.msg_builder.pasko_msg_builder'
        with KitSim() as sim:
            device = pasko.PyPaskoDevice(sim.path, 115200)
            async def before():
                return await asyncio.gather(device.get_port_stat(), device.get_dongle_info(), return_exceptions=True)
            texts = [str(e) for e in run(before())]
            assert texts == ['Failed to write to serial port: the port is not open: no data stream was started'] * 2
            parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
            async def after():
                await device.start_data_stream(parser)
                await device.get_sensor_cfg()
            run(after())
            (req,) = sim.wait_for_requests(1)
            time.sleep(0.1)
            assert [r.message.msg_id for r in sim.request_log()] == [3]
            assert bytes(sim.received) == req.frame
            print(logs('ra_duvuvi_zaz.python.pasko.py_mod_pasko', 'INFO'))
            print(logs(BUILDER, 'INFO'))
            assert logs('ra_duvuvi_zaz.python.py_serial') == []
    """)
    port_stat, built = out.strip().splitlines()
    frame = [0x56, 0x4C, 0x4D, 0x52, 2, 0x0C, 4, 0, 1, 3, 0, 8, 1, 16, 3]
    assert port_stat.startswith("['get_port_stat: [" + ", ".join(map(str, frame)) + ", ")
    assert "encode_app_to_sensor, " in built and "encode_app_to_dongle, msg: " in built
    assert "GET_SENSOR_CONFIG" in built


def test_missing_port_and_separate_slots():
    run_kit("""
        with KitSim() as sim:
            async def body():
                missing = pasko.PyPaskoDevice(sim.path + '-missing', 115200)
                try:
                    await missing.start_data_stream(rdz.MessageParser('x', rdz.MsgType.Pasko))
                    raise AssertionError('opened a missing port')
                except RuntimeError as e:
                    assert str(e).startswith('Failed to open serial port: '), str(e)
                first, _ = await open_kit(sim)
                second = pasko.PyPaskoDevice(sim.path, 115200)
                # Same port name, own slot: not open for the second device.
                try:
                    await second.get_device_info()
                    raise AssertionError('wrote through a port it never opened')
                except RuntimeError as e:
                    assert 'the port is not open' in str(e), str(e)
                await first.get_sensor_cfg()
            run(body())
            sim.wait_for_requests(1)
            time.sleep(0.1)
            assert [(r.message.msg_id, r.message.msg_cmd) for r in sim.request_log()] == \\
                [(2, pb.MSG_CMD_GET_SENSOR_CONFIG)]
    """)


def test_constructor_and_surface():
    run_kit("""
        D = pasko.PyPaskoDevice
        assert D.__text_signature__ == '(port_name, baudrate)'
        assert D.set_afe_config.__text_signature__ == '($self, fs, channel_bits)'
        assert D.get_port_stat.__text_signature__ == '($self)'
        d = D(baudrate=9600, port_name='/dev/nowhere')
        assert [n for n in dir(d) if not n.startswith('_')] == sorted([
            'start_data_stream', 'get_dongle_info', 'get_dongle_pair_stat', 'get_dongle_pair_cfg',
            'get_device_info', 'get_port_stat', 'get_sensor_cfg', 'start_sensor_data_stream',
            'stop_sensor_data_stream', 'set_afe_config', 'set_imu_config'])
        for args, exc in [((1, 9600), TypeError), (('p', -1), OverflowError), (('p', 2 ** 32), OverflowError),
                          (('p', '9600'), TypeError), (('p',), TypeError)]:
            try:
                D(*args)
                raise AssertionError(args)
            except exc:
                pass
        try:
            d.start_data_stream(object())
            raise AssertionError('parser')
        except TypeError as e:
            assert "'py_parser'" in str(e), e
        # No running loop: asyncio's error, the id is taken, nothing is written.
        try:
            d.get_device_info()
            raise AssertionError('no loop')
        except RuntimeError:
            pass
        with KitSim() as sim:
            async def body():
                dev, _ = await open_kit(sim)
                await dev.get_device_info()
            run(body())
            (req,) = sim.wait_for_requests(1)
            assert req.message.msg_id == 2
    """)


def test_requests_while_the_kit_streams_arrive_whole_in_call_order():
    run_kit("""
        AfeSampleRate = pasko.AfeSampleRate
        pasko.pasko_set_afe_buffer_cfg(100000)
        with KitSim(stream_period=0.0005) as sim:
            async def body():
                dev, _ = await open_kit(sim)
                await dev.start_sensor_data_stream()
                await asyncio.sleep(0.1)
                # Not awaited one by one: the writes run concurrently.
                futures = [dev.set_afe_config(AfeSampleRate.AFE_SR_250, i) if i % 2 else dev.get_device_info()
                           for i in range(200)]
                assert await asyncio.gather(*futures) == [None] * 200
                await dev.stop_sensor_data_stream()
            run(body())
            log = sim.wait_for_requests(202)
            assert [r.message.msg_id for r in log] == list(range(1, 203))
            assert all(r.message.afe_config.channel_bits == i for i, r in enumerate(log[1:-1]) if i % 2)
            assert sim.streamed > 10, sim.streamed
    """)


def test_a_request_outlives_its_device():
    # The write runs after the call returned; dropping the device then must not
    # take the port slot from under it.
    run_kit("""
        import gc
        with KitSim() as sim:
            async def body():
                dev, parser = await open_kit(sim)
                futures = [dev.get_device_info() for _ in range(20)]
                del dev
                gc.collect()
                assert await asyncio.gather(*futures) == [None] * 20
            run(body())
            assert [r.message.msg_id for r in sim.wait_for_requests(20)] == list(range(1, 21))
    """)
