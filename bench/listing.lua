-- The browse page's listing request (bench/run.py, the listing workload): the SOAP GetFolder
-- envelope in LISTING_BODY, posted to / over keep-alive connections.
wrk.method = "POST"
wrk.body = os.getenv("LISTING_BODY")
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = '""'
