// Field meta information of a converted format: the kind of a drawable
// field, its page and field-table name and its field-table picture.  One
// meta object belongs to each format read.
#ifndef KIV_LYT_FIELD_META_H
#define KIV_LYT_FIELD_META_H

class CKivLYTFormat;

class CKivLYTDrawableFieldMeta {
public:
    enum FieldType_t { Other = 0, Heading = 1, Data = 2, Error = 3, Numeric = 4, Special = 5, Security = 6 };

    explicit CKivLYTDrawableFieldMeta(CKivLYTFormat* format) : m_pFormat(format) {}
    CKivLYTFormat* GetFormat() const { return m_pFormat; }

private:
    CKivLYTFormat* m_pFormat;
};

#endif
