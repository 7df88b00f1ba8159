"""Appointments in Chromium: booked signed in, through a mailed manage link, and as a guest."""

import datetime

import requests
from selenium.webdriver.common.by import By


def slot_buttons(page):
    page.wait_text("#slots", "free")
    return page.d.find_elements(By.CSS_SELECTOR, "#slots button")


def test_book_list_move_and_cancel_signed_in(page, stack):
    page.login("demo", "demo-password")
    page.open("/appointments")
    page.wait_text("#type", "Food parcel pickup")
    page.wait_text("#mine", "None booked")
    page.click_text("Show free times")
    slots = slot_buttons(page)
    assert "9:00" in slots[0].text  # the food bank's own clock, not UTC
    slots[0].click()
    page.status("Booked for")
    page.wait_text("#mine", "Food parcel pickup")
    page.wait_text("#candidates", "Food parcel pickup")  # no order picks up there yet
    # the back office mails the manage link to the household
    assert stack.mail.wait_for("demo@example.org", r"/manage\?token=[\w-]+")
    page.shot("appointments")

    page.click_text("Change the time")
    page.status("Choose a day and a new time")
    page.click_text("Show free times")
    slot_buttons(page)[-1].click()
    page.status("Moved to")
    page.wait_text("#mine", "11:30")

    page.find("#delete-cart").click()
    page.click_text("Cancel")
    page.status("Cancelled")
    page.wait_text("#mine", "None booked")


def test_manage_link_validates_moves_and_cancels(page, stack):
    token = stack.login_token("demo", "demo-password")
    day = (datetime.date.today() + datetime.timedelta(days=2)).isoformat()
    slots = requests.get(f"{stack.url}/api/appointments/types/2/slots?date={day}",
                         headers={"larderlyClientToken": token}, timeout=10).json()["slots"]
    r = requests.post(f"{stack.url}/api/appointments", headers={"larderlyClientToken": token}, timeout=10,
                      json={"appointment_type_id": 2, "scheduled_at_utc": slots[0]["scheduled_at_utc"]})
    assert r.status_code == 201
    link = stack.mail.wait_for("demo@example.org", r"http://\S+/manage\?token=[\w-]+").group(0)
    assert link.startswith(stack.url + "/")

    page.d.get(link)
    page.wait_text("#summary", "Advice session")
    page.shot("manage")
    page.d.execute_script("arguments[0].value = arguments[1]", page.find("#date"), day)
    page.click_text("Show free times")
    slot_buttons(page)
    page.click_text("10:30")
    page.status("Moved to")
    page.wait_text("#summary", "10:30")
    page.click_text("Cancel the appointment")
    page.status("Your appointment is cancelled")
    page.d.refresh()
    page.status("This appointment was cancelled, so the link no longer works")

    page.open("/manage?token=nonsense")
    page.status("This link is not valid")


def test_guest_books_with_the_mailed_code_and_looks_the_link_up_again(page, stack):
    page.open("/book/1")
    page.wait_text("#title", "Riverside Community Food Bank")
    page.fill("#first-name", "Ada")
    page.fill("#last-name", "Moss")
    page.fill("#email", "ada@example.org")
    page.click_text("Email me a code")
    page.status("tick the box")  # no bot check yet
    page.find("#bot-check input[type=checkbox]").click()  # the stand-in's widget, from its own origin
    page.shot("book")
    page.click_text("Email me a code")
    page.status("We sent a code")
    page.fill("#code", "000000")
    page.click_text("Check the code")
    page.status("That code is not right")
    code = stack.mail.wait_for("ada@example.org", r"\b\d{6}\b").group(0)
    page.fill("#code", code)
    page.click_text("Check the code")
    page.status("Your email is confirmed")
    page.click_text("Show free times")
    slot_buttons(page)[2].click()
    page.status("we emailed you a link")
    link = stack.mail.wait_for("ada@example.org", r"http://\S+/manage\?token=[\w-]+").group(0)

    page.open("/lookup")
    page.fill("#email", "ada@example.org")
    page.find("#bot-check input[type=checkbox]").click()
    page.shot("lookup")
    page.click_text("Email me my links")
    page.status("we sent their links there")
    assert stack.mail.wait_for("ada@example.org", r"http://\S+/manage\?token=[\w-]+").group(0) == link

    page.open("/book/0")
    page.status("could not find this food bank")
