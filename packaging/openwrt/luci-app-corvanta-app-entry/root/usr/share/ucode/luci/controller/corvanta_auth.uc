// The sign-in bridge of the router's app desktop: hands the LuCI session to
// the desktop under /apps/ as the cookie its gateway checks, then sends the
// browser back where the gateway refused it.
//
//   admin/services/corvanta_auth/auth?return=TARGET   public
//     -> admin/services/corvanta_auth/signin/CARRIED   LuCI's sign-in, then
//     -> TARGET, with corvanta_openwrt_sid set to the LuCI session ID
//
// LuCI rebuilds the page's address from its path alone after the sign-in
// form's POST, so the query string does not survive it: the public page
// moves the return address into the path (base64url, whose letters LuCI's
// build_url keeps) before the sign-in is asked for.

'use strict';

import { urldecode } from 'luci.http';

const COOKIE = 'corvanta_openwrt_sid';
const HOME = '/apps/';
const SIGNIN = 'admin/services/corvanta_auth/signin';
// rpcd's session of callers who have not signed in: the same on every
// router, so the gateway refuses it and it is never handed out.
const ANONYMOUS = '00000000000000000000000000000000';

// A path on this site, else the desktop: one leading slash and not two
// (//host names another site), no backslash (browsers read it as a slash),
// no control character (browsers drop tabs and line ends; CR/LF would end
// the Location header) and no space.
function same_site(target) {
	if (type(target) != 'string' || substr(target, 0, 1) != '/' || substr(target, 1, 1) == '/')
		return HOME;

	for (let i = 0; i < length(target); i++) {
		let c = ord(target, i);

		if (c <= 32 || c == 127 || c == 92)
			return HOME;
	}

	return target;
}

// "return" from the query string as the gateway encodes it, a space as "+"
// (LuCI's own parameters keep a "+" as it is).
function query_return() {
	for (let pair in split(http.getenv('QUERY_STRING') ?? '', /[&;]/))
		if (substr(pair, 0, 7) == 'return=')
			return urldecode(substr(pair, 7), true);

	return null;
}

function carry(target) {
	return replace(replace(replace(b64enc(target), /\+/g, '-'), /\//g, '_'), /=+$/, '');
}

function uncarry(carried) {
	if (type(carried) != 'string' || !match(carried, /^[A-Za-z0-9_-]+$/))
		return null;

	let b64 = replace(replace(carried, /-/g, '+'), /_/g, '/');

	while (length(b64) % 4)
		b64 += '=';

	return b64dec(b64);
}

// The session LuCI signed this request in with, as the cookie, then the
// target. The target was checked when it was carried, and is checked again:
// the carried form is in the browser's hands.
function enter(target) {
	let sid = ctx.authsession;

	if (type(sid) != 'string' || !match(sid, /^[0-9A-Fa-f]+$/) || sid == ANONYMOUS) {
		http.status(403, 'Forbidden');
		http.prepare_content('text/plain; charset=UTF-8');
		http.write('no signed-in LuCI session for the app desktop\n');

		return;
	}

	let secure = (http.getenv('HTTPS') == 'on') ? '; Secure' : '';

	http.header('Set-Cookie', `${COOKIE}=${sid}; Path=/; HttpOnly; SameSite=Lax${secure}`);
	http.redirect(same_site(target));
}

return {
	// The gateway's refusals lead here; public, so that "return" is read
	// before the sign-in.
	auth: function() {
		let target = same_site(query_return());

		http.redirect(dispatcher.build_url(...split(SIGNIN, '/'), carry(target)));
	},

	// An ordinary protected page: LuCI's own sign-in form comes first.
	signin: function(carried) {
		enter(uncarry(carried));
	},

	// The menu entry: the desktop's front page.
	desktop: function() {
		enter(HOME);
	}
};
