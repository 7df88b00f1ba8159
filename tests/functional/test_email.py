"""Mail set-up at start: the settings lines, the sender address rule and the fatal port check."""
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
