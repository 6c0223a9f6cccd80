/*
 * A stand-in for the node's detection module, for test nodes only.
 *
 * It accepts the detection directives that site files carry, in http, server
 * and location blocks:
 *
 *     insp_append_header <name> <value>;   header added to the proxied request
 *     insp_body_size <size>;
 *     tx_body_size <size>;
 *     insp_error_page <code> <uri>;
 *     tx_error_page <code> <uri>;
 *
 * and plays the module's two visible roles:
 *
 *   - In a location where any of these directives is set, a request that
 *     carries the header "X-Test-Attack" counts as a detected attack and is
 *     refused with 403 in the access phase: through the location's own
 *     error_page for 403 when it has one (the challenge line of a site file),
 *     otherwise through the page named by "insp_error_page 403", otherwise as
 *     a bare 403. Internal redirects are not inspected again.
 *   - The URI "/__waf_challenge" is answered in every server with the
 *     challenge page <conf prefix>/challenge_pages/challenge.html, read
 *     afresh for every request.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>


/* Requests carrying this header, matched without regard to case and whatever its value, count as
   attacks. */
#define NGX_HTTP_INSP_TEST_ATTACK_HEADER  "X-Test-Attack"
/* Compared with r->uri, which excludes the query string, so "/__waf_challenge?x=1" is answered
   too. */
#define NGX_HTTP_INSP_TEST_CHALLENGE_URI  "/__waf_challenge"
/* Relative to the configuration prefix; init_main_conf turns it into a full path. */
#define NGX_HTTP_INSP_TEST_CHALLENGE_PAGE "challenge_pages/challenge.html"
/* A challenge page larger than this is answered with 500. */
#define NGX_HTTP_INSP_TEST_MAX_PAGE       (1024 * 1024)


/* Holds the challenge page's full path, NUL-terminated so that it can be passed to open. */
typedef struct {
    ngx_str_t   challenge_path;
} ngx_http_insp_test_main_conf_t;


/* The status is NGX_CONF_UNSET until the directive is given, which is how merging and blocking
   tell a set page from none. */
typedef struct {
    ngx_str_t   status_uri;   /* unset when data == NULL */
    ngx_int_t   status;
} ngx_http_insp_test_error_page_t;


/* One per http, server and location block. `enabled` is computed in merge_loc_conf and decides
   whether the access handler inspects requests there. */
typedef struct {
    ngx_str_t                        append_name;   /* unset: data == NULL */
    ngx_str_t                        append_lowcase;
    ngx_str_t                        append_value;
    size_t                           insp_body_size;
    size_t                           tx_body_size;
    ngx_http_insp_test_error_page_t  insp_error_page;
    ngx_http_insp_test_error_page_t  tx_error_page;
    ngx_flag_t                       enabled;
} ngx_http_insp_test_loc_conf_t;


static void *ngx_http_insp_test_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_insp_test_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_insp_test_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_insp_test_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_insp_test_append_header(ngx_conf_t *cf,
    ngx_command_t *cmd, void *conf);
static char *ngx_http_insp_test_error_page(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static ngx_int_t ngx_http_insp_test_init(ngx_conf_t *cf);


/* Every directive is allowed at all three levels and stored in the location configuration. The
   body sizes use nginx's size parser, so "8k" and "1m" are accepted. Both error-page directives
   share one handler, and each entry's offset selects the field it fills. */
static ngx_command_t  ngx_http_insp_test_commands[] = {

    { ngx_string("insp_append_header"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE2,
      ngx_http_insp_test_append_header,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("insp_body_size"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_insp_test_loc_conf_t, insp_body_size),
      NULL },

    { ngx_string("tx_body_size"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_insp_test_loc_conf_t, tx_body_size),
      NULL },

    { ngx_string("insp_error_page"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE2,
      ngx_http_insp_test_error_page,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_insp_test_loc_conf_t, insp_error_page),
      NULL },

    { ngx_string("tx_error_page"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE2,
      ngx_http_insp_test_error_page,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_insp_test_loc_conf_t, tx_error_page),
      NULL },

      ngx_null_command
};


/* Postconfiguration registers the phase handlers; no server configuration is kept, since
   everything lives at location level. */
static ngx_http_module_t  ngx_http_insp_test_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_insp_test_init,               /* postconfiguration */

    ngx_http_insp_test_create_main_conf,   /* create main configuration */
    ngx_http_insp_test_init_main_conf,     /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_insp_test_create_loc_conf,    /* create location configuration */
    ngx_http_insp_test_merge_loc_conf      /* merge location configuration */
};


ngx_module_t  ngx_http_insp_test_module = {
    NGX_MODULE_V1,
    &ngx_http_insp_test_module_ctx,        /* module context */
    ngx_http_insp_test_commands,           /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


static ngx_str_t  ngx_http_insp_test_attack_header =
    ngx_string(NGX_HTTP_INSP_TEST_ATTACK_HEADER);
static ngx_str_t  ngx_http_insp_test_challenge_uri =
    ngx_string(NGX_HTTP_INSP_TEST_CHALLENGE_URI);


/* Answers GET and HEAD with the page read afresh, so an edit to the file shows on the next
   request. Other methods get 405. A missing page gives 404, and a failed stat, a page above the
   cap or a read error gives 500. */
static ngx_int_t
ngx_http_insp_test_challenge_handler(ngx_http_request_t *r)
{
    ssize_t                          n;
    size_t                           size, want;
    ngx_fd_t                         fd;
    ngx_int_t                        rc;
    ngx_buf_t                       *b;
    ngx_chain_t                      out;
    ngx_file_info_t                  fi;
    ngx_table_elt_t                 *h;
    ngx_http_insp_test_main_conf_t  *mcf;
    u_char                          *p;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    mcf = ngx_http_get_module_main_conf(r, ngx_http_insp_test_module);

    fd = ngx_open_file(mcf->challenge_path.data, NGX_FILE_RDONLY,
                       NGX_FILE_OPEN, 0);
    if (fd == NGX_INVALID_FILE) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                      ngx_open_file_n " \"%V\" failed", &mcf->challenge_path);
        return NGX_HTTP_NOT_FOUND;
    }

    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR
        || ngx_file_size(&fi) > NGX_HTTP_INSP_TEST_MAX_PAGE)
    {
        ngx_close_file(fd);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    size = (size_t) ngx_file_size(&fi);
    /* An empty page still gets a 1-byte buffer, so a NULL result always means the allocation
       failed. */
    p = ngx_pnalloc(r->pool, size ? size : 1);
    if (p == NULL) {
        ngx_close_file(fd);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the page may be rewritten meanwhile: send what one pass reads */
    want = size;
    size = 0;
    /* Reads until the size seen by stat, or until EOF if the file has shrunk; EINTR is retried.
       `size` ends as the count actually read. */
    while (size < want) {
        n = ngx_read_fd(fd, p + size, want - size);
        if (n == -1 && ngx_errno == NGX_EINTR) {
            continue;
        }
        if (n == -1) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                          ngx_read_fd_n " \"%V\" failed",
                          &mcf->challenge_path);
            ngx_close_file(fd);
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        if (n == 0) {
            break;
        }
        size += n;
    }

    ngx_close_file(fd);

    r->headers_out.status = NGX_HTTP_OK;
    /* Content-Length is taken from the bytes read, so it matches the body even when the file
       changed after stat. */
    r->headers_out.content_length_n = size;
    ngx_str_set(&r->headers_out.content_type, "text/html; charset=utf-8");
    /* content_type_len covers only "text/html", the type without its charset parameter, which is
       the part nginx compares against type lists. */
    r->headers_out.content_type_len = sizeof("text/html") - 1;
    r->headers_out.content_type_lowcase = NULL;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    /* A header with hash 0 is skipped when the response headers are written, so hash is set to 1. */
    h->hash = 1;
#if (nginx_version >= 1023000)
    /* The next field exists only from nginx 1.23.0 on; it has to be NULL there. */
    h->next = NULL;
#endif
    ngx_str_set(&h->key, "Cache-Control");
    ngx_str_set(&h->value, "no-store");

    rc = ngx_http_send_header(r);
    /* A failed send, a special status, or a HEAD request (header_only) ends the request here
       without a body. */
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->pos = p;
    b->last = p + size;
    /* An empty page is sent as a buffer without memory data. last_buf is set only on the main
       request; a subrequest marks just the end of its own chain. */
    b->memory = size ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


/* Marks the challenge URI in the rewrite phase, before access, so that the access handler can
   recognise it by content_handler. NGX_DECLINED lets the other rewrite handlers and the later
   phases run as usual. */
static ngx_int_t
ngx_http_insp_test_rewrite_handler(ngx_http_request_t *r)
{
    if (r->uri.len == ngx_http_insp_test_challenge_uri.len
        && ngx_strncmp(r->uri.data, ngx_http_insp_test_challenge_uri.data,
                       r->uri.len) == 0)
    {
        r->content_handler = ngx_http_insp_test_challenge_handler;
    }

    return NGX_DECLINED;
}


static ngx_flag_t
ngx_http_insp_test_is_attack(ngx_http_request_t *r)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    part = &r->headers_in.headers.part;
    h = part->elts;

    /* Walks every part of the header list. Returns 1 at the first header whose name matches, and 0
       once the last part is done. An empty part is skipped by the continue, which advances i past
       its zero elements. */
    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                return 0;
            }
            part = part->next;
            h = part->elts;
            i = 0;
            if (part->nelts == 0) {
                continue;
            }
        }

        if (h[i].key.len == ngx_http_insp_test_attack_header.len
            && ngx_strncasecmp(h[i].key.data,
                               ngx_http_insp_test_attack_header.data,
                               h[i].key.len) == 0)
        {
            return 1;
        }
    }
}


/* Refuses a detected attack in one of three ways. If the location has its own error_page for 403,
   returning 403 hands the request to that page through nginx's error_page handling. If
   insp_error_page is unset or names another status, a bare 403 is returned. Otherwise the module
   redirects to its own page. */
static ngx_int_t
ngx_http_insp_test_block(ngx_http_request_t *r,
    ngx_http_insp_test_loc_conf_t *lcf)
{
    ngx_uint_t                 i;
    ngx_http_err_page_t       *err_page;
    ngx_http_core_loc_conf_t  *clcf;

    ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                  "insp test: attack detected, \"%V\" refused", &r->uri);

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (clcf->error_pages) {
        err_page = clcf->error_pages->elts;
        for (i = 0; i < clcf->error_pages->nelts; i++) {
            if (err_page[i].status == NGX_HTTP_FORBIDDEN) {
                return NGX_HTTP_FORBIDDEN;
            }
        }
    }

    if (lcf->insp_error_page.status != NGX_HTTP_FORBIDDEN) {
        return NGX_HTTP_FORBIDDEN;
    }

    /* The body is discarded before the redirect; if that fails, the connection is not kept alive. */
    if (ngx_http_discard_request_body(r) != NGX_OK) {
        r->keepalive = 0;
    }

    /* err_status makes the redirected page go out with status 403 instead of 200. Turning the
       method into GET lets the page be served by handlers that only accept GET; HEAD stays HEAD. */
    r->err_status = NGX_HTTP_FORBIDDEN;
    if (r->method != NGX_HTTP_HEAD) {
        r->method = NGX_HTTP_GET;
        r->method_name = ngx_http_core_get_method;
    }

    (void) ngx_http_internal_redirect(r, &lcf->insp_error_page.status_uri,
                                      NULL);
    /* After the internal redirect has taken over, finalizing with NGX_DONE releases this handler's
       hold on the request, and returning NGX_DONE stops the phase engine for the old URI. */
    ngx_http_finalize_request(r, NGX_DONE);

    return NGX_DONE;
}


static ngx_int_t
ngx_http_insp_test_access_handler(ngx_http_request_t *r)
{
    ngx_table_elt_t                *h;
    ngx_http_insp_test_loc_conf_t  *lcf;

    /* Internal requests, which include error pages and redirects, are never inspected, so a 403
       page is not itself refused. */
    if (r->internal) {
        return NGX_DECLINED;
    }

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_insp_test_module);
    if (!lcf->enabled) {
        return NGX_DECLINED;
    }

    /* The challenge page is served even when the request carries the attack header. */
    if (r->content_handler == ngx_http_insp_test_challenge_handler) {
        return NGX_DECLINED;
    }

    if (ngx_http_insp_test_is_attack(r)) {
        return ngx_http_insp_test_block(r, lcf);
    }

    /* The configured header is appended to the incoming headers, so a proxied request passes it on
       upstream. The lowercase key was built once at configuration time. */
    if (lcf->append_name.len) {
        h = ngx_list_push(&r->headers_in.headers);
        if (h == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        h->hash = 1;
#if (nginx_version >= 1023000)
        h->next = NULL;
#endif
        h->key = lcf->append_name;
        h->value = lcf->append_value;
        h->lowcase_key = lcf->append_lowcase.data;
    }

    return NGX_DECLINED;
}


static void *
ngx_http_insp_test_create_main_conf(ngx_conf_t *cf)
{
    /* ngx_pcalloc zeroes the structure, so the path starts empty until init_main_conf sets it. */
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_insp_test_main_conf_t));
}


static char *
ngx_http_insp_test_init_main_conf(ngx_conf_t *cf, void *conf)
{
    ngx_http_insp_test_main_conf_t *mcf = conf;

    /* The value is relative; ngx_conf_full_name with 1 prepends the configuration prefix. With the
       prefix /etc/nginx/, this gives /etc/nginx/challenge_pages/challenge.html. */
    ngx_str_set(&mcf->challenge_path, NGX_HTTP_INSP_TEST_CHALLENGE_PAGE);

    /* the path relative to the configuration prefix, NUL-terminated */
    if (ngx_conf_full_name(cf->cycle, &mcf->challenge_path, 1) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


static void *
ngx_http_insp_test_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_insp_test_loc_conf_t  *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_insp_test_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* The UNSET markers let merge_loc_conf tell a value given in this block from one inherited or
       defaulted. */
    conf->insp_body_size = NGX_CONF_UNSET_SIZE;
    conf->tx_body_size = NGX_CONF_UNSET_SIZE;
    conf->insp_error_page.status = NGX_CONF_UNSET;
    conf->tx_error_page.status = NGX_CONF_UNSET;

    return conf;
}


static char *
ngx_http_insp_test_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_insp_test_loc_conf_t *prev = parent;
    ngx_http_insp_test_loc_conf_t *conf = child;

    /* The name, its lowercase form and the value are inherited together, only when this block sets
       no header of its own. */
    if (conf->append_name.data == NULL) {
        conf->append_name = prev->append_name;
        conf->append_lowcase = prev->append_lowcase;
        conf->append_value = prev->append_value;
    }

    if (conf->insp_error_page.status == NGX_CONF_UNSET) {
        conf->insp_error_page = prev->insp_error_page;
    }

    if (conf->tx_error_page.status == NGX_CONF_UNSET) {
        conf->tx_error_page = prev->tx_error_page;
    }

    /* A block is enabled when it sets any directive, inherits an error page or header, or has an
       enabled parent. For example, a server with tx_body_size enables all of its locations. This
       runs before the size merges because those replace UNSET with defaults, which would make
       every location look enabled. */
    conf->enabled = conf->append_name.data != NULL
                    || conf->insp_body_size != NGX_CONF_UNSET_SIZE
                    || conf->tx_body_size != NGX_CONF_UNSET_SIZE
                    || conf->insp_error_page.status != NGX_CONF_UNSET
                    || conf->tx_error_page.status != NGX_CONF_UNSET
                    || prev->enabled;

    /* Defaults are 1 MiB for insp_body_size and 4 KiB for tx_body_size when no level sets them. */
    ngx_conf_merge_size_value(conf->insp_body_size, prev->insp_body_size,
                              1024 * 1024);
    ngx_conf_merge_size_value(conf->tx_body_size, prev->tx_body_size,
                              4 * 1024);

    return NGX_CONF_OK;
}


static char *
ngx_http_insp_test_append_header(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_http_insp_test_loc_conf_t *lcf = conf;

    ngx_str_t  *value;

    /* A second insp_append_header in the same block is an error; nginx prefixes the message with
       the directive name. */
    if (lcf->append_name.data != NULL) {
        return "is duplicate";
    }

    value = cf->args->elts;

    /* An empty header name is refused; an empty value is accepted. */
    if (value[1].len == 0) {
        return "takes an empty header name";
    }

    lcf->append_name = value[1];
    lcf->append_value = value[2];

    lcf->append_lowcase.len = value[1].len;
    lcf->append_lowcase.data = ngx_pnalloc(cf->pool, value[1].len);
    if (lcf->append_lowcase.data == NULL) {
        return NGX_CONF_ERROR;
    }
    ngx_strlow(lcf->append_lowcase.data, value[1].data, value[1].len);

    return NGX_CONF_OK;
}


static char *
ngx_http_insp_test_error_page(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    char  *p = conf;

    ngx_int_t                         status;
    ngx_str_t                        *value;
    ngx_http_insp_test_error_page_t  *ep;

    /* `conf` is the location configuration; cmd->offset picks either insp_error_page or
       tx_error_page within it. */
    ep = (ngx_http_insp_test_error_page_t *) (p + cmd->offset);

    if (ep->status != NGX_CONF_UNSET) {
        return "is duplicate";
    }

    value = cf->args->elts;

    /* ngx_atoi fails on anything but digits; the status must lie between 300 and 599 inclusive. */
    status = ngx_atoi(value[1].data, value[1].len);
    if (status == NGX_ERROR || status < 300 || status > 599) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "value \"%V\" must be between 300 and 599",
                           &value[1]);
        return NGX_CONF_ERROR;
    }

    /* The page is used as the target of an internal redirect, so it must be a URI starting with
       "/". */
    if (value[2].len == 0 || value[2].data[0] != '/') {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid page \"%V\": a URI starting with \"/\" "
                           "is expected", &value[2]);
        return NGX_CONF_ERROR;
    }

    ep->status = status;
    ep->status_uri = value[2];

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_insp_test_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt        *h;
    ngx_http_core_main_conf_t  *cmcf;

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    /* The rewrite phase runs before the access phase, so the challenge mark is in place by the
       time the access handler checks it. */
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_REWRITE_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_insp_test_rewrite_handler;

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_insp_test_access_handler;

    return NGX_OK;
}
