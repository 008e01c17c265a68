"""The HTML reports (html) and the browser that tests them (browser)."""
