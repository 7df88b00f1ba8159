"""Ordering in Chromium: the items with their points and limits, the cart, a locked cart, and checkout."""

import datetime

import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


def cart_lines(page):
    rows = page.d.find_elements(By.CSS_SELECTOR, "#cart tr")
    return {r.find_element(By.CSS_SELECTOR, "td").text: r.find_element(By.CSS_SELECTOR, "input").get_attribute("value")
            for r in rows if r.find_elements(By.CSS_SELECTOR, "input")}


def test_cart_add_change_remove_empty_lock_and_checkout_for_an_appointment(page, stack):
    page.login("demo", "demo-password")
    page.open("/order")
    items = page.wait_text("#items", "Rolled oats 1 kg")
    assert "Infant formula" in items and "at most 2 a month" in items  # the household's limit
    assert "Holiday hamper" not in items and "Toothpaste" not in items  # withdrawn, not offered online
    assert page.find("#points").text.replace(".", "").isdigit()  # shown with the items

    page.click("button[aria-label='Add Rolled oats 1 kg']")
    page.status("Your cart is saved")
    page.click("button[aria-label='Add Rolled oats 1 kg']")
    page.wait_text("#total", "8")  # 2 x 4 points
    page.click("button[aria-label='Add Canned chickpeas']")
    page.wait_text("#total", "10")
    page.retype("input[aria-label='Quantity of Canned chickpeas']", "3")  # changed with the keyboard
    page.wait_text("#total", "14")
    page.click("button[aria-label='Remove Rolled oats 1 kg']")
    page.wait_text("#total", "6")
    assert cart_lines(page) == {"Canned chickpeas": "3"}

    # over the household's limit: said in words, and the cart stays as it was
    page.retype("input[aria-label='Quantity of Canned chickpeas']", "9")
    page.status("more than your household may take of this item")
    assert cart_lines(page) == {"Canned chickpeas": "3"}

    page.click("#empty")
    page.status("Your cart is empty")
    assert cart_lines(page) == {}
    page.click("button[aria-label='Add Rolled oats 1 kg']")
    page.wait_text("#total", "4")
    page.shot("order")

    # staff start packing while the page is open: the next change is refused as locked, and a reload shows it
    auth = {"larderlyClientToken": stack.login_token("demo", "demo-password")}
    guid = requests.get(stack.url + "/api/cart", headers=auth, timeout=10).json()["cartGUID"]
    stack.cart_status(guid, 3)
    page.click("button[aria-label='Add Canned chickpeas']")
    page.status("Your order is locked")
    page.d.refresh()
    page.find("#locked")
    assert not page.find("#checkout").is_enabled()
    page.shot("order-locked")

    # reopened, it is sent for pickup at an appointment the household booked
    stack.cart_status(guid, 0)
    day = (datetime.date.today() + datetime.timedelta(days=3)).isoformat()
    slot = requests.get(f"{stack.url}/api/appointments/types/1/slots?date={day}", headers=auth, timeout=10).json()
    booked = requests.post(f"{stack.url}/api/appointments", headers=auth, timeout=10, json={
        "appointment_type_id": 1, "scheduled_at_utc": slot["slots"][0]["scheduled_at_utc"]}).json()["appointment"]
    page.d.refresh()
    page.wait_text("#pickup", "Food parcel pickup")
    Select(page.find("#pickup")).select_by_value(str(booked["id"]))
    page.click("#checkout")
    page.status("your order is sent")
    page.find("#locked")
    state = requests.get(stack.backoffice + "/_control/state", timeout=5).json()
    assert [b["cartGUID"] for b in state["bookings"] if b["id"] == booked["id"]] == [guid]
