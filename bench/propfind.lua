-- wrk script: PROPFIND Depth 1 of the URL's folder, with an empty body (allprop).
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.body = ""
