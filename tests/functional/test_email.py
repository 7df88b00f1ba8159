"""Mail set-up at start: the settings lines, the sender address rule and the fatal port check; a relay off
this host that offers no TLS."""
import fcntl
import socket
import struct

import pytest
import requests


def messages(service):
    return [r.get("msg") for r in service.records]


@pytest.mark.parametrize("port,shown", [(None, ""), ("", ""), ("smtp", "smtp"), ("25x", "25x"), ("70000", "70000")])
def test_unusable_port_stops_the_process(start_basquin, port, shown):
    env = {"VolunteerSMTPHost": None, "VolunteerSMTPPort": port}
    service = start_basquin(env=env, wait=False)
    assert service.wait_exit() == 1
    msgs = messages(service)
    assert "Createing new email dialer!" in msgs
    fatal = f"smtp port {shown} is not a valid number"
    assert fatal in msgs, msgs
    unset = [m for m in msgs if m.startswith("env variable ")]
    expected = ["env variable VolunteerSMTPHost is not set", "env variable VolunteerSMTPPassword is not set",
                "env variable VolunteerSMTPUsername is not set"]
    if not port:
        expected.append("env variable VolunteerSMTPPort is not set")
    assert unset == expected
    assert msgs.index("Createing new email dialer!") < msgs.index(unset[0]) < msgs.index(fatal)
    assert "Sending emails with address" not in " ".join(msgs)


@pytest.mark.parametrize("sender,shown", [(None, "mailer@larderly.example"), ("noreply@larderly.example",
                                                                            "noreply@larderly.example")])
def test_sender_address_and_serving(start_basquin, sender, shown):
    env = {"VolunteerSMTPHost": "127.0.0.1", "VolunteerSMTPPort": "2525",
           "VolunteerSMTPUsername": "mailer@larderly.example", "VolunteerSMTPPassword": "pw-not-logged",
           "VolunteerSMTPSenderAddress": sender}
    service = start_basquin(env=env)
    service.wait_for(lambda r: r.get("msg") == f"Sending emails with address {shown}")
    # still serving (any answer will do: no stores are configured here)
    requests.get(service.url + "/health", timeout=5)
    assert service.proc.poll() is None
    assert not any(m.startswith("env variable ") for m in messages(service))
    assert not any("pw-not-logged" in line for line in service.lines)


def other_host_address():
    """An IPv4 address of this machine that is not a loopback one (None when it has none)."""
    for _, name in socket.if_nameindex():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                packed = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
            except OSError:
                continue
        address = socket.inet_ntoa(packed[20:24])
        if not address.startswith("127."):
            return address
    return None


@pytest.mark.parametrize("allowed", [False, True])
def test_relay_off_host_without_starttls(start_basquin, store_env, redis_client, smtp_server_factory, allowed):
    host = other_host_address()
    if host is None:
        pytest.skip("this machine has no address besides loopback")
    relay = smtp_server_factory(host=host)
    env = dict(store_env, **relay.env(VolunteerSMTPSenderAddress="no-reply@example.org"))
    if allowed:
        env["VolunteerSMTPAllowPlaintext"] = "true"
    service = start_basquin(env=env)
    r = requests.get(service.url + "/api/verifyEmail", params={"email": "anna@example.org"}, timeout=40)
    if allowed:
        assert r.status_code == 204
        assert relay.wait_for_mails(1)[0].tls is False
        return
    assert (r.status_code, r.text) == (500, "")
    refused = service.wait_for(lambda x: x.get("msg") == "Mail relay offers no TLS: mail not sent")
    assert refused["level"] == "ERROR"
    assert refused["relay"] == f"{host}:{relay.port}"
    service.wait_for(lambda x: x.get("msg", "").startswith("Error sending verification email. Error smtp "))
    assert relay.mails == []
